// One flow's recording on the sound server, kept on the one clock of its host whatever happens
// to its device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "capture/audio_device.hpp"
#include "platform/linux/pulse_connection.hpp"

namespace talvenix::platform::pulse {

using capture::SampleFormat;

// A recording of one flow that lasts from play() to close(), whatever happens to its device.
// It runs on one server stream at a time: the one it was built on, then, as the defaults change
// or the server comes back, one on the source its flow should record now, always in the
// configuration it was built in (the server converts).
//
// Both recordings of a host keep one clock. Each block goes into its file at the moment its
// source captured it, as the server's timing of the server stream tells: at the moment of an
// answer the source has captured the stream's write index plus its own latency, which fixes the
// moment of the stream's first byte (its origin) and so of every byte after it. What overlaps
// what is already written is cut; the time before a block that nothing covers is silence of
// its length. A server stream's blocks wait until its origin is known, and again after its
// timing shows that it stopped capturing for a while (a suspended device, a stopped server):
// what it catches up is placed by the answers that follow. A server stream whose server answers
// but whose source has captured nothing for a second counts as lost and is opened anew.
// Without a server stream (device or server gone, device suspended) the time is filled as it
// passes.
class PulseStream final : public capture::InputStream {
 public:
  // A block this close to where the recording stands is written on as it is.
  static constexpr double kSlack = 0.01;
  // A stream whose timing strays this far from its origin has stopped or jumped: its origin is
  // found anew before more of it is written.
  static constexpr double kJump = 0.1;
  // A source that has captured nothing for this long, while its server answers, is lost.
  static constexpr double kSilentLimit = 1.0;
  // A new server stream whose source has captured nothing for this long is lost (an idle null
  // sink starts up to 2 s late).
  static constexpr std::chrono::milliseconds kFirstDataLimit{3000};
  // An answer slower than this says little about its moment: the origin is taken from a
  // prompt one, or from the third.
  static constexpr double kPromptAnswer = 0.01;
  static constexpr int kTries = 3;
  // The timing is asked for this often while blocks arrive: a device's clock drifts from the
  // system's.
  static constexpr std::chrono::seconds kTimingEvery{10};
  // No block for this long: the timing is asked for at every tick, to see whether it stopped.
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kTick = Connection::kTick;
  // After a server stream failed, a new one on the same source is tried after this.
  static constexpr std::chrono::milliseconds kReopen{500};
  // A new server stream that is not ready after this is tried anew.
  static constexpr std::chrono::milliseconds kConnectLimit{2000};

  static Result<std::unique_ptr<capture::InputStream>> build(std::shared_ptr<Connection> connection,
                                                             const std::string& device, Flow flow,
                                                             const pa_sample_spec& spec,
                                                             const pa_channel_map& map,
                                                             SampleFormat format,
                                                             capture::StreamCallbacks callbacks);

  ~PulseStream() override { close(); }

  Result<void> play() override;
  void close() override;

  // Records, and its blocks arrive: nothing to look after until they stop.
  bool steady() const;

  // Keeps the stream on the clock when its blocks do not (lock held).
  void tick();

  // Puts the stream on the source its flow should record now (lock held).
  void follow();

  // The connection is gone: so is the server stream (lock held). What it had received goes in
  // first, at its place.
  void lose();

 private:
  PulseStream(std::shared_ptr<Connection> connection, Flow flow, const pa_sample_spec& spec,
              const pa_channel_map& map, SampleFormat format, capture::StreamCallbacks callbacks)
      : connection_(std::move(connection)),
        flow_(flow),
        spec_(spec),
        map_(map),
        frame_bytes_(libpulse().pa_frame_size(&spec)),
        sample_bytes_(libpulse().pa_sample_size(&spec)),
        format_(format),
        callbacks_(std::move(callbacks)) {}

  const char* stream_name() const { return flow_ == Flow::capture ? "Microphone" : "System sound"; }
  double byte_rate() const { return static_cast<double>(frame_bytes_) * spec_.rate; }
  double seconds_since_start(Clock::time_point t) const {
    return std::chrono::duration<double>(t - started_).count();
  }

  // A new server stream on `device` (lock held); connected uncorked, as the recording runs.
  Result<void> connect(const std::string& device, bool corked);
  void open(const std::string& device);
  void drop_stream();
  void present(bool now);
  void on_state();
  void on_suspended();
  void on_readable();

  // The stream looks after itself after `after` unless a block comes first; while it lacks
  // blocks, at every tick, and its connection too.
  void watch(std::chrono::milliseconds after);
  void ask_timing();

  // Hands on everything the stream holds, each block at its place; server-reported holes as
  // silence of their length. While the origin is being found anew nothing goes, unless `all`:
  // then what is there goes on after what was written.
  void drain(bool all);

  // One block of the server stream, at its place in the recording: after silence up to it, or
  // with what overlaps the recording cut off.
  void place(const std::uint8_t* data, std::size_t n);
  void on_timing(bool success);

  // Silence up to `now` after what was handed on.
  void fill_to(Clock::time_point now);

  // Silence of `frames` whole frames, after what was handed on.
  void gap(std::uint64_t frames);

  // Hands whole frames to the data callback; a part frame waits for the rest.
  void deliver(const std::uint8_t* bytes, std::size_t n);
  void emit(const void* samples, std::size_t count);

  std::shared_ptr<Connection> connection_;
  Flow flow_;
  pa_sample_spec spec_;
  pa_channel_map map_;
  std::size_t frame_bytes_;
  std::size_t sample_bytes_;
  SampleFormat format_;
  capture::StreamCallbacks callbacks_;

  pa_stream* stream_ = nullptr;  // the server stream, when there is one
  std::string device_;           // the source it records
  bool dead_ = false;            // it failed or went silent; replaced at the next service
  bool suspended_ = false;       // its device is suspended: nothing arrives
  bool live_ = false;            // built: from now on a failure is a stream error
  bool playing_ = false;         // between play() and close()
  bool present_ = true;          // last presence reported
  bool awaiting_ = false;        // built without a device: waits for the first one
  bool started_up_ = false;      // the first server stream has flowed (or was lost)
  Clock::time_point reopen_at_{};
  Clock::time_point opened_at_{};

  Clock::time_point started_;
  std::uint64_t delivered_bytes_ = 0;  // data and silence handed on since the start
  std::optional<std::uint64_t> end_;   // the stop, once it has come

  // The current server stream's clock.
  std::uint64_t peeked_ = 0;       // bytes taken from it
  std::optional<double> origin_;   // seconds from the start at which its first byte was captured
  bool holding_ = true;            // its blocks wait for an answer that places them
  bool data_since_hold_ = false;   // a block has arrived since they started to wait
  int tries_ = 0;                  // answers too slow to set the origin
  Clock::time_point last_data_{};  // when its last block arrived
  Clock::time_point next_timing_{};
  pa_operation* timing_op_ = nullptr;
  Clock::time_point timing_asked_{};
  pa_time_event* watch_ = nullptr;  // fires when its blocks stop

  std::vector<std::uint8_t> pending_;
  std::vector<double> staging_;  // aligned for every sample type
  std::vector<std::uint8_t> silence_;
};

}  // namespace talvenix::platform::pulse
