// The audio device library as the capture sees it: default endpoints, their default
// configuration, and input streams with a data and an error callback. The system's
// implementation is system_audio_host(); tests may hand start_capture() a host of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace talvenix::capture {

// Sample formats a device may report. The capture records I16, I32, U16, F32 and F64; the
// rest exist so that a refusal can name what the device has.
enum class SampleFormat : std::uint8_t {
  I8,
  I16,
  I24,
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  // Formats outside the usual set: companded and big-endian samples.
  ALaw,
  ULaw,
  I16BE,
  I24BE,
  I32BE,
  F32BE,
};

// "I16", "F32", … ("ALAW", "ULAW", "I16BE", … for the others).
constexpr std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U24:
      return "U24";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
    case SampleFormat::ALaw:
      return "ALAW";
    case SampleFormat::ULaw:
      return "ULAW";
    case SampleFormat::I16BE:
      return "I16BE";
    case SampleFormat::I24BE:
      return "I24BE";
    case SampleFormat::I32BE:
      return "I32BE";
    case SampleFormat::F32BE:
      return "F32BE";
  }
  return "?";
}

enum class Flow : std::uint8_t {
  capture,  // a microphone
  render,   // an output device, recorded by loopback
};

// A device's default configuration.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

// One captured block in the stream's sample format: whole frames, samples of a frame adjacent.
using InputBlock =
    std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>,
                 std::span<const std::uint16_t>, std::span<const float>, std::span<const double>>;
using DataCallback = std::function<void(const InputBlock&)>;
// Receives the library's text of a stream error.
using ErrorCallback = std::function<void(const std::string&)>;
// Frames of silence that stand for time in which the device recorded nothing (it was gone,
// suspended, or its server was): the stream's place in the recording, after the blocks before.
using GapCallback = std::function<void(std::uint64_t frames)>;
// false: no device records for the stream now (unplugged, its server gone); true: one does again.
using PresenceCallback = std::function<void(bool present)>;

// What a stream hands on. Every callback runs on the library's thread, one at a time.
struct StreamCallbacks {
  DataCallback on_data;
  ErrorCallback on_error;
  GapCallback on_gap;
  PresenceCallback on_presence;
};

class InputStream {
 public:
  virtual ~InputStream() = default;  // implementations close the stream here too
  // Starts delivering blocks.
  virtual Result<void> play() = 0;
  // After this returns no callback of the stream runs any more and both callbacks, with what
  // they hold, have been released. Safe to call twice.
  virtual void close() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // Channel count, sample rate and sample format the device runs at.
  virtual Result<StreamConfig> default_config() = 0;
  // An input stream on this device in `config` (the device's own buffer size); on a render
  // device it records what the device plays. The callbacks run on the library's thread.
  // Not started yet: see play(). A stream may follow its flow's default device and outlast a
  // lost connection; it then reports the time it recorded nothing through on_gap, in `config`
  // throughout, so that its recording stays on the wall clock.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                  StreamCallbacks callbacks) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The default endpoint of the data flow, or nullptr when there is none.
  virtual std::unique_ptr<Device> default_device(Flow flow) = 0;
  // For a flow that has no device now: a device whose stream records the flow's first device
  // once one appears (reporting the time before as a gap, and its presence once it records), or
  // nullptr when the host cannot wait for one.
  virtual std::unique_ptr<Device> awaited_device(Flow) { return nullptr; }
};

// The system's audio devices. A new host per call: each capture gets its own connection.
std::shared_ptr<AudioHost> system_audio_host();

}  // namespace talvenix::capture
