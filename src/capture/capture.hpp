// Recording the microphone and the system sound into mic.wav and system.wav of a meeting folder.
//
//   auto handle = capture::start_capture(folder);   // waits until it records, at most 15 s
//   handle->levels->peak[0].exchange(0.0f);          // live values while it records
//   auto warnings = capture::stop_capture(std::move(*handle));   // both files final
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/tasks.hpp"
#include "capture/audio_device.hpp"
#include "capture/channel.hpp"

namespace talvenix::capture {

enum class Source : std::uint8_t { Mic = 0, System = 1 };

// "Mic" / "System": thread names and the lines on standard error.
std::string_view source_name(Source source);
// "마이크" / "시스템 소리": the warnings.
std::string_view source_label(Source source);
// "mic.wav" / "system.wav".
std::string_view source_file(Source source);

// Live values of one recording, indexed by Source. All zero at creation.
struct Levels {
  std::array<std::atomic<std::uint64_t>, 2> written{};  // samples written at 16 kHz
  std::array<std::atomic<float>, 2> peak{};   // largest absolute sample since the last exchange
  std::array<std::atomic<bool>, 2> active{};  // the source's stream has started; never cleared
  // The source has no device now (unplugged, the sound server gone): set by the capture while
  // it waits for one, cleared when the source records again.
  std::array<std::atomic<bool>, 2> lost{};
  // The source's writer has stopped (a write failed, the disk is full): nothing more reaches its
  // file. Set by the writer; never cleared.
  std::array<std::atomic<bool>, 2> writer_stopped{};
  // Whether the source's file has begun (created, its header written): set once by the writer,
  // which notifies waiters. The capture reports ready only once each recording's file has.
  enum class FileStart : std::uint8_t { pending, begun, failed };
  std::array<std::atomic<FileStart>, 2> file_start{};

  // Whether the source records right now: started, with a device, its file still written.
  bool recording(Source source) const {
    const auto i = static_cast<std::size_t>(source);
    return active[i].load() && !lost[i].load() && !writer_stopped[i].load();
  }
};

struct Stop {};
using Warnings = std::vector<std::string>;

// Owned by the caller from start_capture until stop_capture. Dropping it without stop_capture
// ends the recording as well; nobody then waits for it and its warnings are lost.
struct CaptureHandle {
  Sender<Stop> stop;
  std::shared_ptr<Levels> levels;
  std::optional<tasks::Thread<Warnings>> thread;
};

// Creates the folder and records into it. Fails with the joined warnings when neither source
// records, or with "오디오 장치가 응답하지 않습니다" when the devices give no answer within 15 s.
Result<CaptureHandle> start_capture(const std::filesystem::path& folder);
Result<CaptureHandle> start_capture(const std::filesystem::path& folder,
                                    std::shared_ptr<AudioHost> host);

// Ends the recording and waits until both files are final. The warnings, possibly none.
Warnings stop_capture(CaptureHandle handle);

// The body of the thread "talvenix-capture": sets both sources up, reports on `ready` (nullopt:
// recording), records until `stop` gets a message or loses its senders, then tears down.
Warnings capture_thread(Receiver<Stop> stop, Sender<std::optional<Error>> ready,
                        std::filesystem::path folder, std::shared_ptr<Levels> levels,
                        std::shared_ptr<AudioHost> host);

// A block of 32-bit floats, interleaved frames, nominally -1.0 to 1.0.
using Block = std::vector<float>;

// The stream callbacks of a source: the data callback converts each block to floats, raises the
// source's peak and queues the block for the writer; the error callback writes "[Mic] text".
DataCallback make_data_callback(Sender<Block> samples, std::shared_ptr<Levels> levels,
                                Source source);
ErrorCallback make_error_callback(Source source);

// Where a source recorded nothing, in seconds of its recording; written by the stream's
// callbacks, read once the stream is closed.
struct Gap {
  double start = 0.0;
  double length = 0.0;
};
struct GapLog {
  std::vector<Gap> gaps;
};

// All callbacks of a source's stream: the data and error callbacks above, silence into the
// recording for each gap (noted in `log`), and the source's `lost` flag from the presence.
StreamCallbacks make_stream_callbacks(Sender<Block> samples, std::shared_ptr<Levels> levels,
                                      Source source, StreamConfig config,
                                      std::shared_ptr<GapLog> log);

// "{label} 녹음 끊김: {start}부터 {length}초", start as m:ss (h:mm:ss from one hour).
std::string gap_warning(Source source, const Gap& gap);

}  // namespace talvenix::capture
