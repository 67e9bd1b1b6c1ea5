// libpulse, opened at run time: the table of the functions the audio devices call.
#pragma once

#include <pulse/pulseaudio.h>

namespace talvenix::platform::pulse {

// libpulse is opened when the first device is asked for, not linked: the window starts without
// it and the dozen codec libraries it pulls in, and a machine without it records nothing and
// says so instead of failing to start.
#define TALVENIX_PULSE_FUNCTIONS(X)     \
  X(pa_channel_map_init_extend)         \
  X(pa_context_connect)                 \
  X(pa_context_disconnect)              \
  X(pa_context_errno)                   \
  X(pa_context_get_server_info)         \
  X(pa_context_get_sink_info_by_name)   \
  X(pa_context_get_source_info_by_name) \
  X(pa_context_get_state)               \
  X(pa_context_new)                     \
  X(pa_context_rttime_new)              \
  X(pa_context_set_state_callback)      \
  X(pa_context_set_subscribe_callback)  \
  X(pa_context_subscribe)               \
  X(pa_context_unref)                   \
  X(pa_frame_size)                      \
  X(pa_operation_cancel)                \
  X(pa_operation_unref)                 \
  X(pa_rtclock_now)                     \
  X(pa_sample_size)                     \
  X(pa_sample_spec_valid)               \
  X(pa_stream_connect_record)           \
  X(pa_stream_cork)                     \
  X(pa_stream_disconnect)               \
  X(pa_stream_drop)                     \
  X(pa_stream_get_state)                \
  X(pa_stream_get_timing_info)          \
  X(pa_stream_is_suspended)             \
  X(pa_stream_new)                      \
  X(pa_stream_peek)                     \
  X(pa_stream_readable_size)            \
  X(pa_stream_set_read_callback)        \
  X(pa_stream_set_state_callback)       \
  X(pa_stream_set_suspended_callback)   \
  X(pa_stream_unref)                    \
  X(pa_stream_update_timing_info)       \
  X(pa_strerror)                        \
  X(pa_threaded_mainloop_free)          \
  X(pa_threaded_mainloop_get_api)       \
  X(pa_threaded_mainloop_lock)          \
  X(pa_threaded_mainloop_new)           \
  X(pa_threaded_mainloop_set_name)      \
  X(pa_threaded_mainloop_signal)        \
  X(pa_threaded_mainloop_start)         \
  X(pa_threaded_mainloop_stop)          \
  X(pa_threaded_mainloop_unlock)        \
  X(pa_threaded_mainloop_wait)          \
  X(pa_usec_to_bytes)

struct Library {
#define TALVENIX_PULSE_MEMBER(name) decltype(&::name) name = nullptr;
  TALVENIX_PULSE_FUNCTIONS(TALVENIX_PULSE_MEMBER)
#undef TALVENIX_PULSE_MEMBER
};

// The loaded library, or nullptr when it or one of its functions is missing.
const Library* load_library();

// Only reached once a connection has been opened, which needs the library.
const Library& libpulse();

}  // namespace talvenix::platform::pulse
