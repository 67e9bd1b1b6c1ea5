// The audio devices of a PulseAudio (or pipewire-pulse) server: the default source is the
// microphone, the monitor of the default sink is the system sound, and each device's own
// sample spec is its default configuration, so the server never resamples.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "capture/audio_device.hpp"

namespace talvenix::platform::pulse {

struct HostOptions {
  // The server to use ("unix:/run/user/1000/pulse/native"); empty: libpulse's own lookup
  // (PULSE_SERVER, XDG_RUNTIME_DIR, client.conf).
  std::string server;
  // The longest wait for one answer of the server; a server that misses it counts as gone.
  std::chrono::milliseconds answer_timeout{4000};
  // All waits of one host's set-up together stay within this, well inside the capture's 15 s.
  std::chrono::milliseconds setup_budget{9000};
};

// A host that connects on first use. Both streams' callbacks run on its one event thread.
std::shared_ptr<capture::AudioHost> make_host(HostOptions options = {});

}  // namespace talvenix::platform::pulse
