// Which source each flow records: the default source is the microphone, the default sink's
// monitor the system sound.
#pragma once

#include <string>

#include "capture/audio_device.hpp"

namespace talvenix::platform::pulse {

// The source that a stream of `flow` should record now, from the server's defaults (the
// default source, whether it is an output's monitor, the default sink's monitor) and the monitor
// the recording started with as its microphone; empty when there is none.
std::string wanted_source(capture::Flow flow, const std::string& default_source,
                          bool source_is_monitor, const std::string& loopback,
                          const std::string& monitor_microphone);

}  // namespace talvenix::platform::pulse
