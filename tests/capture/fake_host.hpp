// Devices the sound server cannot imitate: set-ups that fail in chosen ways, hang, or crash.
// A running fake stream delivers a block of 160 F32 frames (10 ms at 16 kHz) every 10 ms from a
// thread of its own, as a library's stream thread would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/audio_device.hpp"

namespace talvenix::test {

struct FakeDeviceSpec {
  bool present = true;
  std::optional<std::string> config_error{};
  capture::StreamConfig config{.channels = 1, .rate = 16000, .format = capture::SampleFormat::F32};
  Error build_error = Error("");  // used when fail_build
  bool fail_build = false;
  std::optional<std::string> play_error{};
  bool throw_on_lookup = false;
  std::function<void()> before_config{};  // runs inside default_config (a set-up that hangs)
  // Runs on the stream's thread once it plays, before its blocks: a device that is lost or
  // leaves gaps.
  std::function<void(capture::StreamCallbacks&)> on_play{};
};

class FakeStream final : public capture::InputStream {
 public:
  FakeStream(capture::StreamCallbacks callbacks,
             std::function<void(capture::StreamCallbacks&)> script, std::atomic<int>& closed)
      : callbacks_(std::move(callbacks)), script_(std::move(script)), closed_(closed) {}
  ~FakeStream() override { close(); }
  Result<void> play() override {
    thread_ = std::jthread([this](std::stop_token stop) {
      if (script_) script_(callbacks_);
      std::vector<float> block(160, 0.25f);
      while (!stop.stop_requested()) {
        callbacks_.on_data(capture::InputBlock(std::span<const float>(block)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    return {};
  }
  void close() override {
    if (done_) return;
    done_ = true;
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    callbacks_ = {};
    ++closed_;
  }

 private:
  capture::StreamCallbacks callbacks_;
  std::function<void(capture::StreamCallbacks&)> script_;
  std::atomic<int>& closed_;
  std::jthread thread_;
  bool done_ = false;
};

class FakeDevice final : public capture::Device {
 public:
  FakeDevice(FakeDeviceSpec spec, std::atomic<int>& closed)
      : spec_(std::move(spec)), closed_(closed) {}
  Result<capture::StreamConfig> default_config() override {
    if (spec_.before_config) spec_.before_config();
    if (spec_.config_error) return fail(*spec_.config_error);
    return spec_.config;
  }
  Result<std::unique_ptr<capture::InputStream>> build_input_stream(
      const capture::StreamConfig&, capture::StreamCallbacks callbacks) override {
    if (spec_.fail_build) return fail(spec_.build_error);
    if (spec_.play_error)
      return std::unique_ptr<capture::InputStream>(new FailingStream(*spec_.play_error, closed_));
    return std::unique_ptr<capture::InputStream>(
        new FakeStream(std::move(callbacks), spec_.on_play, closed_));
  }

 private:
  class FailingStream final : public capture::InputStream {
   public:
    FailingStream(std::string text, std::atomic<int>& closed)
        : text_(std::move(text)), closed_(closed) {}
    Result<void> play() override { return fail(text_); }
    void close() override {
      if (!done_) ++closed_;
      done_ = true;
    }

   private:
    std::string text_;
    std::atomic<int>& closed_;
    bool done_ = false;
  };
  FakeDeviceSpec spec_;
  std::atomic<int>& closed_;
};

class FakeHost final : public capture::AudioHost {
 public:
  FakeHost(FakeDeviceSpec mic, FakeDeviceSpec system)
      : mic_(std::move(mic)), system_(std::move(system)) {}
  std::unique_ptr<capture::Device> default_device(capture::Flow flow) override {
    const auto& spec = flow == capture::Flow::capture ? mic_ : system_;
    if (spec.throw_on_lookup) throw std::runtime_error("the device library crashed");
    if (!spec.present) return nullptr;
    return std::make_unique<FakeDevice>(spec, closed);
  }
  std::atomic<int> closed{0};  // streams closed so far

 private:
  FakeDeviceSpec mic_, system_;
};

}  // namespace talvenix::test
