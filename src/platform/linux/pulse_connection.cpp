/*
 * Runs one libpulse client on a threaded main loop: open starts the loop, connects without
 * spawning a server and waits for READY. When the first stream attaches, a repeating time event
 * (tick) and a deferred event (service) take over: service drops a lost context, connects again at
 * most once per kReconnect, starts a default lookup and lets each stream follow. The lookup is a
 * chain of callbacks (server info, default source, default sink) that ends in looked_up, which
 * publishes the result; looking_up_ keeps it to one at a time. The callbacks run on the loop
 * thread with the loop lock held.
 */
#include "platform/linux/pulse_connection.hpp"

#include "platform/linux/pulse_stream.hpp"

namespace talvenix::platform::pulse {

// Carries whole seconds over: tv_usec 900000 plus 250000 us gives one more second and 150000 us.
timeval wall_time_in(std::chrono::microseconds after) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  const auto usec = static_cast<long long>(tv.tv_usec) + after.count();
  tv.tv_sec += static_cast<time_t>(usec / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  return tv;
}

std::shared_ptr<Connection> Connection::open(const HostOptions& options,
                                             Clock::time_point budget_end) {
  // Each failure returns nullptr, and the destructor frees whatever was built so far.
  if (!load_library()) return nullptr;
  auto c = std::shared_ptr<Connection>(new Connection(options, budget_end));
  c->loop_ = libpulse().pa_threaded_mainloop_new();
  if (!c->loop_) return nullptr;
  libpulse().pa_threaded_mainloop_set_name(c->loop_, "talvenix-pulse");
  if (!c->new_context()) return nullptr;
  if (libpulse().pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
  // The lock is taken only after the loop thread runs, since wait() needs it held while callbacks
  // arrive.
  Lock lock(*c);
  if (!c->connect_context()) return nullptr;
  if (!c->wait([&] { return libpulse().pa_context_get_state(c->context_) == PA_CONTEXT_READY; }))
    return nullptr;
  return c;
}

Connection::~Connection() {
  // No loop means open failed before anything was created.
  if (!loop_) return;
  {
    Lock lock(*this);
    // The events and context are freed under the lock, before the loop stops, so no callback runs
    // while they go.
    if (tick_) api()->time_free(tick_);
    if (service_) api()->defer_free(service_);
    drop_context();
  }
  libpulse().pa_threaded_mainloop_stop(loop_);
  libpulse().pa_threaded_mainloop_free(loop_);
}

bool Connection::new_context() {
  context_ = libpulse().pa_context_new(api(), "Talvenix");
  if (!context_) return false;
  libpulse().pa_context_set_state_callback(
      context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->on_context_state(); },
      this);
  return true;
}

bool Connection::connect_context() {
  // An empty server name lets libpulse pick its default server; NOAUTOSPAWN keeps it from starting
  // one.
  const char* server = server_.empty() ? nullptr : server_.c_str();
  return libpulse().pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void Connection::drop_context() {
  if (!context_) return;
  // Callbacks are cleared first so the disconnect cannot call back into this Connection.
  libpulse().pa_context_set_state_callback(context_, nullptr, nullptr);
  libpulse().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  libpulse().pa_context_disconnect(context_);
  libpulse().pa_context_unref(context_);
  context_ = nullptr;
}

void Connection::on_context_state() {
  // Wakes any wait(); before a stream attaches that is all a state change does.
  signal();
  if (!following_) return;
  const auto state = libpulse().pa_context_get_state(context_);
  if (state == PA_CONTEXT_READY) {
    subscribe();
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    context_failed_ = true;
    kick();
  }
}

void Connection::subscribe() {
  libpulse().pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
        // A device that comes or goes, or new defaults; not a device's changing state.
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // E.g. a source's volume change (CHANGE on SOURCE) is ignored; a sink or source coming or
        // going, or any server event, marks the defaults stale.
        if (facility != PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE)
          return;
        auto* c = static_cast<Connection*>(self);
        c->defaults_stale_ = true;
        c->kick();
      },
      this);
  if (auto* op = libpulse().pa_context_subscribe(
          context_,
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                              PA_SUBSCRIPTION_MASK_SOURCE |
                                              PA_SUBSCRIPTION_MASK_SERVER),
          nullptr, nullptr))
    libpulse().pa_operation_unref(op);
  // Marked stale so the first lookup runs without waiting for an event.
  defaults_stale_ = true;
  kick();
}

void Connection::look_up_defaults() {
  // The answer is built in the next_ fields; the published defaults change only in looked_up on
  // success.
  looking_up_ = true;
  defaults_stale_ = false;
  pa_operation* op = libpulse().pa_context_get_server_info(
      context_,
      [](pa_context* ctx, const pa_server_info* i, void* self) {
        auto* c = static_cast<Connection*>(self);
        if (!i) {
          c->looked_up(false);
          return;
        }
        c->next_source_ = i->default_source_name ? i->default_source_name : "";
        c->next_sink_ = i->default_sink_name ? i->default_sink_name : "";
        c->next_loopback_.clear();
        c->next_is_monitor_ = false;
        c->look_up_source(ctx);
      },
      this);
  asked(op);
}

// One step of the default lookup sent: its answer goes on with the next step, and a request the
// server would not take ends the lookup as failed.
void Connection::asked(pa_operation* op) {
  if (op) {
    libpulse().pa_operation_unref(op);
  } else {
    looked_up(false);
  }
}

void Connection::look_up_source(pa_context* ctx) {
  // An empty or "@..." name skips the source query, leaving next_is_monitor_ false.
  if (next_source_.empty() || next_source_.starts_with('@')) {
    look_up_sink(ctx);
    return;
  }
  pa_operation* op = libpulse().pa_context_get_source_info_by_name(
      ctx, next_source_.c_str(),
      [](pa_context* ctx, const pa_source_info* s, int eol, void* self) {
        auto* c = static_cast<Connection*>(self);
        if (s) c->next_is_monitor_ = s->monitor_of_sink != PA_INVALID_INDEX;
        // The callback runs once per entry and then once with eol set; a failed query (negative
        // eol) still moves on to the sink.
        if (eol != 0) c->look_up_sink(ctx);
      },
      this);
  asked(op);
}

void Connection::look_up_sink(pa_context* ctx) {
  if (next_sink_.empty() || next_sink_.starts_with('@')) {
    looked_up(true);
    return;
  }
  pa_operation* op = libpulse().pa_context_get_sink_info_by_name(
      ctx, next_sink_.c_str(),
      [](pa_context*, const pa_sink_info* s, int eol, void* self) {
        auto* c = static_cast<Connection*>(self);
        if (s && s->monitor_source_name) c->next_loopback_ = s->monitor_source_name;
        if (eol != 0) c->looked_up(true);
      },
      this);
  asked(op);
}

void Connection::looked_up(bool ok) {
  looking_up_ = false;
  // pipewire-pulse names a default that its session manager has not chosen yet
  // "@DEFAULT_SOURCE@": not a device; asked again at the next tick, not at once.
  if (ok && next_source_.starts_with('@')) {
    next_source_.clear();
    retry_lookup_ = true;
  }
  // On failure the previous defaults and defaults_known_ are kept.
  if (ok) {
    default_source_ = next_source_;
    source_is_monitor_ = next_is_monitor_;
    loopback_ = next_loopback_;
    defaults_known_ = true;
  } else {
    retry_lookup_ = true;
  }
  // E.g. an "@DEFAULT_SOURCE@" answer publishes an empty source, soon() brings the tick within
  // kTick, and tick turns retry_lookup_ into defaults_stale_ so service asks again.
  if (retry_lookup_) soon();
  // A change that came while this lookup ran is asked about now; one lookup at a time.
  if (defaults_stale_ || ok) kick();
}
void Connection::attach(PulseStream* stream) {
  streams_.push_back(stream);
  // Only the first attach starts following; later ones just join the list.
  if (following_) return;
  following_ = true;
  tick_ = api()->time_new(
      api(), nullptr,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        static_cast<Connection*>(self)->tick();
      },
      this);
  if (tick_) {
    next_tick_ = Clock::now() + kTick;
    const timeval at = wall_time_in(kTick);
    api()->time_restart(tick_, &at);
  }
  service_ = api()->defer_new(
      api(),
      [](pa_mainloop_api*, pa_defer_event*, void* self) {
        auto* c = static_cast<Connection*>(self);
        // Disabled first so each kick runs service once.
        c->api()->defer_enable(c->service_, 0);
        c->service();
      },
      this);
  // Created disabled; kick enables it.
  if (service_) api()->defer_enable(service_, 0);
  // If the context is not ready yet, on_context_state subscribes when it is.
  if (usable()) subscribe();
}

void Connection::detach(PulseStream* stream) {
  // Following goes on, and the events stay, after the last stream detaches.
  std::erase(streams_, stream);
}

void Connection::tick() {
  // A pending retry becomes a stale mark so this service call starts the lookup.
  if (retry_lookup_) {
    retry_lookup_ = false;
    defaults_stale_ = true;
  }
  service();
  bool busy = !usable() || retry_lookup_ || looking_up_;
  for (auto* stream : streams_)
    busy = busy || !stream->steady();
  // 250 ms while anything is unsettled, 5000 ms once all streams are steady.
  const auto period = busy ? kTick : kIdleTick;
  next_tick_ = Clock::now() + period;
  const timeval at = wall_time_in(period);
  api()->time_restart(tick_, &at);
}

void Connection::service() {
  if (context_failed_) {
    context_failed_ = false;
    // Streams are told of the loss before the context they use is dropped.
    for (auto* stream : streams_)
      stream->lose();
    drop_context();
    // ready() stays false until a lookup succeeds on the new context.
    defaults_known_ = false;
    looking_up_ = false;
  }
  // retry_at_ starts at the clock's epoch, so the first attempt is immediate; after that at most
  // one per kReconnect.
  if (!context_ && Clock::now() >= retry_at_) {
    retry_at_ = Clock::now() + kReconnect;
    gone_ = false;
    // If the context cannot be created or connected, context_ stays null and the next attempt
    // waits for retry_at_.
    if (new_context() && !connect_context()) {
      drop_context();
    }
  }
  if (!usable()) {
    // Keeps ticking at kTick while the server is unreachable.
    soon();
    return;
  }
  if (defaults_stale_ && !looking_up_) look_up_defaults();
  for (auto* stream : streams_)
    stream->follow();
}

}  // namespace talvenix::platform::pulse
