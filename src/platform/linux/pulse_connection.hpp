// One client connection to the sound server, with its event thread: the context, the server's
// defaults and devices as they change, and connecting again when the server goes.
#pragma once

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pulse_choice.hpp"
#include "platform/linux/pulse_device.hpp"
#include "platform/linux/pulse_library.hpp"

namespace talvenix::platform::pulse {

using capture::Flow;
using Clock = std::chrono::steady_clock;

class PulseStream;

// Wall-clock time `after` from now, as the main loop's time events take it.
timeval wall_time_in(std::chrono::microseconds after);

// One client connection with its event thread. Every call below that takes the lock says so;
// the rest expect the caller to hold it.
//
// Once a stream records on it, the connection looks after its streams: it watches the server's
// defaults and devices, so that each stream records the device its flow should have now, and
// when the server goes it connects again about once a second until the server is back.
class Connection {
 public:
  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { libpulse().pa_threaded_mainloop_lock(loop_); }
    ~Lock() { libpulse().pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // How often the streams are looked after while one of them lacks its device or its blocks,
  // or the server, its defaults or a stream are being found again; how often while all record
  // (each stream watches its own blocks); and the wait between two attempts to reach a server
  // that went away.
  static constexpr std::chrono::milliseconds kTick{250};
  static constexpr std::chrono::milliseconds kIdleTick{5000};
  static constexpr std::chrono::milliseconds kReconnect{1000};

  // Connects, waiting at most for the answer limit; nullptr when no server answers or libpulse
  // cannot be loaded.
  static std::shared_ptr<Connection> open(const HostOptions& options, Clock::time_point budget_end);

  ~Connection();

  pa_context* context() const { return context_; }
  pa_mainloop_api* api() const { return libpulse().pa_threaded_mainloop_get_api(loop_); }
  bool usable() const {
    return context_ && !gone_ && libpulse().pa_context_get_state(context_) == PA_CONTEXT_READY;
  }
  std::string error_text() const {
    if (gone_ || !context_) return libpulse().pa_strerror(PA_ERR_TIMEOUT);
    return libpulse().pa_strerror(libpulse().pa_context_errno(context_));
  }
  void signal() { libpulse().pa_threaded_mainloop_signal(loop_, 0); }

  // Waits (lock held) until done() holds. false when the server fails or misses the answer
  // limit or the set-up budget; a server that misses it is treated as gone from then on.
  template <class Done>
  bool wait(Done done) {
    if (!context_) return done();
    const auto deadline = std::min(Clock::now() + answer_timeout_, budget_end_);
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    struct Timer {
      Connection* connection;
      bool fired = false;
    } timer{this};
    pa_time_event* event = libpulse().pa_context_rttime_new(
        context_,
        libpulse().pa_rtclock_now() +
            static_cast<pa_usec_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(left).count()),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* t = static_cast<Timer*>(data);
          t->fired = true;
          t->connection->signal();
        },
        &timer);
    while (!done()) {
      if (timer.fired || !event) {
        gone_ = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(libpulse().pa_context_get_state(context_))) break;
      libpulse().pa_threaded_mainloop_wait(loop_);
    }
    if (event) libpulse().pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // Runs an operation to its end (lock held); false if it did not finish in time.
  bool finish(pa_operation* op, const bool& done) {
    if (!op) return false;
    const bool ok = wait([&] { return done; });
    if (!ok) libpulse().pa_operation_cancel(op);
    libpulse().pa_operation_unref(op);
    return ok;
  }

  // The moment the first stream of this connection started to play (the first call sets it).
  Clock::time_point recording_start() {
    if (!recording_start_) recording_start_ = Clock::now();
    return *recording_start_;
  }
  // A playing stream joins (lock held): from now on the connection follows the defaults and
  // outlives its server for it.
  void attach(PulseStream* stream);
  void detach(PulseStream* stream);
  // The streams are looked after within a tick from now.
  void soon() {
    if (!tick_ || Clock::now() + kTick >= next_tick_) return;
    next_tick_ = Clock::now() + kTick;
    const timeval at = wall_time_in(kTick);
    api()->time_restart(tick_, &at);
  }
  // Asks for the streams to be looked after soon, outside the callback that found a change.
  void kick() {
    if (service_) api()->defer_enable(service_, 1);
  }
  // Whether the server's defaults are known on the current connection.
  bool ready() const { return usable() && defaults_known_; }
  // The source that a stream of `flow` should record now; empty when there is none.
  std::string wanted(Flow flow) const {
    return wanted_source(flow, default_source_, source_is_monitor_, loopback_, monitor_microphone_);
  }
  // The recording started with this monitor as its microphone.
  void set_monitor_microphone(std::string name) { monitor_microphone_ = std::move(name); }

 private:
  Connection(const HostOptions& options, Clock::time_point budget_end)
      : server_(options.server), answer_timeout_(options.answer_timeout), budget_end_(budget_end) {}

  bool new_context();
  bool connect_context();
  void drop_context();
  void on_context_state();
  void subscribe();

  // The default source and the default sink's monitor, asked anew after every change.
  void look_up_defaults();
  // Whether the default source is an output's monitor, then the default sink's monitor.
  void look_up_source(pa_context* ctx);
  void look_up_sink(pa_context* ctx);
  void asked(pa_operation* op);
  void looked_up(bool ok);

  // Runs on the event thread: after a change, at each tick.
  void service();
  void tick();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::string server_;
  bool gone_ = false;
  std::chrono::milliseconds answer_timeout_;
  Clock::time_point budget_end_;

  std::vector<PulseStream*> streams_;
  std::optional<Clock::time_point> recording_start_;
  bool following_ = false;       // a stream plays: the connection heals itself from now on
  bool context_failed_ = false;  // the connection is lost; dropped at the next service
  Clock::time_point retry_at_{};
  pa_time_event* tick_ = nullptr;
  Clock::time_point next_tick_{};
  pa_defer_event* service_ = nullptr;
  bool defaults_stale_ = false;
  bool retry_lookup_ = false;  // the last lookup gave no answer: again at the next tick
  bool looking_up_ = false;
  bool defaults_known_ = false;
  std::string default_source_, loopback_;
  bool source_is_monitor_ = false;
  std::string monitor_microphone_;
  std::string next_source_, next_sink_, next_loopback_;
  bool next_is_monitor_ = false;
};

}  // namespace talvenix::platform::pulse
