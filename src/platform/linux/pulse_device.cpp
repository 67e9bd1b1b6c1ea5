#include "platform/linux/pulse_device.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/shared_library.hpp"

namespace talvenix::platform::pulse {

using capture::Flow;
using capture::InputBlock;
using capture::SampleFormat;
using capture::StreamConfig;
using Clock = std::chrono::steady_clock;

static_assert(std::endian::native == std::endian::little,
              "the sample format names below assume a little-endian host");

namespace {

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
const Library* load_library() {
  static const Library* const loaded = []() -> const Library* {
    auto opened = SharedLibrary::open("libpulse.so.0");
    if (!opened) return nullptr;
    static Library library;
#define TALVENIX_PULSE_RESOLVE(name)                             \
  if (auto found = opened->function<decltype(&::name)>(#name)) { \
    library.name = *found;                                       \
  } else {                                                       \
    return nullptr;                                              \
  }
    TALVENIX_PULSE_FUNCTIONS(TALVENIX_PULSE_RESOLVE)
#undef TALVENIX_PULSE_RESOLVE
    return &library;
  }();
  return loaded;
}

// Only reached once a connection has been opened, which needs the library.
const Library& libpulse() {
  return *load_library();
}

std::optional<SampleFormat> format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
      return SampleFormat::ALaw;
    case PA_SAMPLE_ULAW:
      return SampleFormat::ULaw;
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16BE;
    case PA_SAMPLE_FLOAT32LE:
      return SampleFormat::F32;
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32BE;
    case PA_SAMPLE_S32LE:
      return SampleFormat::I32;
    case PA_SAMPLE_S32BE:
      return SampleFormat::I32BE;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24_32LE:
      return SampleFormat::I24;
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::I24BE;
    default:
      return std::nullopt;
  }
}

// The formats a stream can deliver as they are.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    default:
      return std::nullopt;
  }
}

class PulseStream;

// Wall-clock time `after` from now, as the main loop's time events take it.
timeval wall_time_in(std::chrono::microseconds after) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  const auto usec = static_cast<long long>(tv.tv_usec) + after.count();
  tv.tv_sec += static_cast<time_t>(usec / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  return tv;
}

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
  static std::shared_ptr<Connection> open(const HostOptions& options,
                                          Clock::time_point budget_end) {
    if (!load_library()) return nullptr;
    auto c = std::shared_ptr<Connection>(new Connection(options, budget_end));
    c->loop_ = libpulse().pa_threaded_mainloop_new();
    if (!c->loop_) return nullptr;
    libpulse().pa_threaded_mainloop_set_name(c->loop_, "talvenix-pulse");
    if (!c->new_context()) return nullptr;
    if (libpulse().pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
    Lock lock(*c);
    if (!c->connect_context()) return nullptr;
    if (!c->wait([&] { return libpulse().pa_context_get_state(c->context_) == PA_CONTEXT_READY; }))
      return nullptr;
    return c;
  }

  ~Connection() {
    if (!loop_) return;
    {
      Lock lock(*this);
      if (tick_) api()->time_free(tick_);
      if (service_) api()->defer_free(service_);
      drop_context();
    }
    libpulse().pa_threaded_mainloop_stop(loop_);
    libpulse().pa_threaded_mainloop_free(loop_);
  }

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
    if (flow == Flow::render) return loopback_;
    // The monitor of the default sink is the system sound, never the microphone; nor is any
    // other output's monitor the server falls back to, unless it was the microphone at the
    // start (a virtual microphone).
    if (!loopback_.empty() && default_source_ == loopback_) return {};
    if (source_is_monitor_ && default_source_ != monitor_microphone_) return {};
    return default_source_;
  }
  // The recording started with this monitor as its microphone.
  void set_monitor_microphone(std::string name) { monitor_microphone_ = std::move(name); }

 private:
  Connection(const HostOptions& options, Clock::time_point budget_end)
      : server_(options.server), answer_timeout_(options.answer_timeout), budget_end_(budget_end) {}

  bool new_context() {
    context_ = libpulse().pa_context_new(api(), "Talvenix");
    if (!context_) return false;
    libpulse().pa_context_set_state_callback(
        context_,
        [](pa_context*, void* self) { static_cast<Connection*>(self)->on_context_state(); }, this);
    return true;
  }
  bool connect_context() {
    const char* server = server_.empty() ? nullptr : server_.c_str();
    return libpulse().pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  }
  void drop_context() {
    if (!context_) return;
    libpulse().pa_context_set_state_callback(context_, nullptr, nullptr);
    libpulse().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    libpulse().pa_context_disconnect(context_);
    libpulse().pa_context_unref(context_);
    context_ = nullptr;
  }

  void on_context_state() {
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

  void subscribe() {
    libpulse().pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
          // A device that comes or goes, or new defaults; not a device's changing state.
          const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
          const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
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
    defaults_stale_ = true;
    kick();
  }

  // The default source and the default sink's monitor, asked anew after every change.
  void look_up_defaults() {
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
    if (op) {
      libpulse().pa_operation_unref(op);
    } else {
      looked_up(false);
    }
  }
  // Whether the default source is an output's monitor, then the default sink's monitor.
  void look_up_source(pa_context* ctx) {
    if (next_source_.empty() || next_source_.starts_with('@')) {
      look_up_sink(ctx);
      return;
    }
    pa_operation* op = libpulse().pa_context_get_source_info_by_name(
        ctx, next_source_.c_str(),
        [](pa_context* ctx, const pa_source_info* s, int eol, void* self) {
          auto* c = static_cast<Connection*>(self);
          if (s) c->next_is_monitor_ = s->monitor_of_sink != PA_INVALID_INDEX;
          if (eol != 0) c->look_up_sink(ctx);
        },
        this);
    if (op) {
      libpulse().pa_operation_unref(op);
    } else {
      looked_up(false);
    }
  }
  void look_up_sink(pa_context* ctx) {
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
    if (op) {
      libpulse().pa_operation_unref(op);
    } else {
      looked_up(false);
    }
  }
  void looked_up(bool ok) {
    looking_up_ = false;
    // pipewire-pulse names a default that its session manager has not chosen yet
    // "@DEFAULT_SOURCE@": not a device; asked again at the next tick, not at once.
    if (ok && next_source_.starts_with('@')) {
      next_source_.clear();
      retry_lookup_ = true;
    }
    if (ok) {
      default_source_ = next_source_;
      source_is_monitor_ = next_is_monitor_;
      loopback_ = next_loopback_;
      defaults_known_ = true;
    } else {
      retry_lookup_ = true;
    }
    if (retry_lookup_) soon();
    // A change that came while this lookup ran is asked about now; one lookup at a time.
    if (defaults_stale_ || ok) kick();
  }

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

  Result<void> play() override {
    Connection::Lock lock(*connection_);
    if (!stream_ && !awaiting_) return fail(libpulse().pa_strerror(PA_ERR_BADSTATE));
    // Both recordings of a host start at the moment the first of them did: the later one leads
    // in with the time its set-up took, so that a sound lands at the same time in both.
    started_ = connection_->recording_start();
    if (stream_) {
      struct Done {
        Connection* connection;
        bool done = false;
        bool success = false;
      } result{connection_.get()};
      pa_operation* op = libpulse().pa_stream_cork(
          stream_, 0,
          [](pa_stream*, int success, void* data) {
            auto* r = static_cast<Done*>(data);
            r->done = true;
            r->success = success != 0;
            r->connection->signal();
          },
          &result);
      if (!connection_->finish(op, result.done) || !result.success)
        return fail(connection_->error_text());
      opened_at_ = last_data_ = Clock::now();
    }
    playing_ = true;
    if (awaiting_) present(false);
    connection_->attach(this);
    watch(kTick);
    return {};
  }

  void close() override {
    capture::StreamCallbacks callbacks;
    {
      Connection::Lock lock(*connection_);
      if (watch_) {
        connection_->api()->time_free(watch_);
        watch_ = nullptr;
      }
      if (playing_) {
        connection_->detach(this);
        playing_ = false;
        // What the stream holds goes in at its place, up to the stop (a sink renders its
        // monitor's blocks ahead of time), and the recording is filled up to the stop (a source
        // never found adds nothing).
        end_ = static_cast<std::uint64_t>(seconds_since_start(Clock::now()) * spec_.rate) *
               frame_bytes_;
        const bool flowing = stream_ && !dead_ && !suspended_ &&
                             libpulse().pa_stream_get_state(stream_) == PA_STREAM_READY;
        if (flowing) drain(true);
        // A source that delivers in large blocks has not handed the last one over yet: that is
        // no interruption.
        if (flowing && !holding_) started_up_ = false;
        if (!awaiting_) fill_to(Clock::now());
      }
      drop_stream();
      callbacks = std::move(callbacks_);
      callbacks_ = {};
    }
    // The callbacks, and the sample channel's sender in the data callback, go here.
  }

  // Records, and its blocks arrive: nothing to look after until they stop.
  bool steady() const {
    return !playing_ || (stream_ && !dead_ && !suspended_ && !holding_ && !awaiting_ &&
                         libpulse().pa_stream_get_state(stream_) == PA_STREAM_READY);
  }

  // Keeps the stream on the clock when its blocks do not (lock held).
  void tick() {
    if (!playing_ || !callbacks_.on_data) return;
    const auto now = Clock::now();
    if (!stream_ || dead_ || suspended_ ||
        !PA_STREAM_IS_GOOD(libpulse().pa_stream_get_state(stream_))) {
      // Nothing can arrive: the time passes as silence.
      if (!awaiting_) fill_to(now);
      return;
    }
    if (libpulse().pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    drain(false);
    if (now - last_data_ >= kQuiet) ask_timing();
  }

  // Puts the stream on the source its flow should record now (lock held).
  void follow() {
    if (!playing_) return;
    if (stream_ && dead_) {
      drain(true);
      drop_stream();
      present(false);
      reopen_at_ = Clock::now() + kReopen;
    }
    if (!connection_->ready()) return;
    const std::string want = connection_->wanted(flow_);
    if (want.empty()) {
      if (stream_) {
        drain(true);
        drop_stream();
      }
      present(false);
      return;
    }
    if (stream_ && want == device_) {
      // A server stream that never gets ready (its device went away while it connected) is
      // given up and made anew.
      if (libpulse().pa_stream_get_state(stream_) == PA_STREAM_READY ||
          Clock::now() - opened_at_ < kConnectLimit)
        return;
      drop_stream();
    }
    if (!stream_ && want == device_ && Clock::now() < reopen_at_) return;
    if (stream_) {
      drain(true);
      drop_stream();
    }
    open(want);
  }

  // The connection is gone: so is the server stream (lock held). What it had received goes in
  // first, at its place.
  void lose() {
    if (stream_ && libpulse().pa_stream_get_state(stream_) == PA_STREAM_READY) drain(true);
    drop_stream();
    present(false);
    reopen_at_ = {};
  }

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
  Result<void> connect(const std::string& device, bool corked) {
    stream_ = libpulse().pa_stream_new(connection_->context(), stream_name(), &spec_, &map_);
    if (!stream_) return fail(connection_->error_text());
    device_ = device;
    dead_ = false;
    suspended_ = false;
    peeked_ = 0;
    origin_.reset();
    holding_ = true;
    data_since_hold_ = false;
    tries_ = 0;
    opened_at_ = last_data_ = Clock::now();
    libpulse().pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_state(); }, this);
    libpulse().pa_stream_set_read_callback(
        stream_,
        [](pa_stream*, std::size_t, void* self) { static_cast<PulseStream*>(self)->on_readable(); },
        this);
    libpulse().pa_stream_set_suspended_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_suspended(); },
        this);
    // About 50 ms per block: the page reads the level meters every 100 ms or so and each
    // reading resets the peak, so a block must land between any two readings or the meter
    // flickers to zero; larger blocks would save a few wake-ups a second at that cost.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize =
        static_cast<std::uint32_t>(libpulse().pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &spec_));
    // The stream stays on its source: where the recording goes next is this class's choice (the
    // server would move a loopback to the microphone).
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (corked) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    if (libpulse().pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0)
      return fail(connection_->error_text());
    return {};
  }

  void open(const std::string& device) {
    if (!connect(device, false)) {
      drop_stream();
      device_ = device;
      reopen_at_ = Clock::now() + kReopen;
      present(false);
    }
  }

  void drop_stream() {
    if (timing_op_) {
      libpulse().pa_operation_cancel(timing_op_);
      libpulse().pa_operation_unref(timing_op_);
      timing_op_ = nullptr;
    }
    if (!stream_) return;
    libpulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
    libpulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    libpulse().pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(libpulse().pa_stream_get_state(stream_)))
      libpulse().pa_stream_disconnect(stream_);
    libpulse().pa_stream_unref(stream_);
    stream_ = nullptr;
    dead_ = false;
    suspended_ = false;
    peeked_ = 0;
    origin_.reset();
  }

  void present(bool now) {
    if (!now) started_up_ = true;
    if (now) awaiting_ = false;
    if (present_ == now) return;
    present_ = now;
    if (callbacks_.on_presence) callbacks_.on_presence(now);
  }

  void on_state() {
    const auto state = libpulse().pa_stream_get_state(stream_);
    if (live_ && !dead_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      dead_ = true;
      if (callbacks_.on_error) {
        const auto* context = connection_->context();
        callbacks_.on_error(
            libpulse().pa_strerror(context ? libpulse().pa_context_errno(context) : PA_ERR_KILLED));
      }
      connection_->kick();
    }
    connection_->signal();
  }

  void on_suspended() {
    const bool now = libpulse().pa_stream_is_suspended(stream_) > 0;
    if (now == suspended_) return;
    if (now) {
      drain(true);
    } else {
      // What it captures after the pause lies by its own timing.
      holding_ = true;
      data_since_hold_ = false;
    }
    suspended_ = now;
  }

  void on_readable() {
    if (dead_ || !playing_ || !callbacks_.on_data) return;
    const auto now = Clock::now();
    // Blocks again after a pause (a stopped server, a graph that went on without it): placed
    // once the timing says where they belong.
    if (origin_ && now - last_data_ >= kQuiet) holding_ = true;
    last_data_ = now;
    watch(kQuiet);
    if (now >= next_timing_) ask_timing();
    if (holding_) {
      data_since_hold_ = true;
      ask_timing();
      return;
    }
    drain(false);
  }

  // The stream looks after itself after `after` unless a block comes first; while it lacks
  // blocks, at every tick, and its connection too.
  void watch(std::chrono::milliseconds after) {
    auto* api = connection_->api();
    if (!watch_) {
      watch_ = api->time_new(
          api, nullptr,
          [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
            auto* s = static_cast<PulseStream*>(self);
            s->tick();
            if (!s->steady()) s->connection_->soon();
            s->watch(kTick);
          },
          this);
      if (!watch_) return;
    }
    const timeval at = wall_time_in(after);
    api->time_restart(watch_, &at);
  }

  void ask_timing() {
    if (timing_op_ || !stream_) return;
    timing_asked_ = Clock::now();
    timing_op_ = libpulse().pa_stream_update_timing_info(
        stream_,
        [](pa_stream*, int success, void* self) {
          static_cast<PulseStream*>(self)->on_timing(success != 0);
        },
        this);
  }

  // Hands on everything the stream holds, each block at its place; server-reported holes as
  // silence of their length. While the origin is being found anew nothing goes, unless `all`:
  // then what is there goes on after what was written.
  void drain(bool all) {
    if (!stream_ || !callbacks_.on_data) return;
    if (holding_ && !all) return;
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (libpulse().pa_stream_peek(stream_, &data, &n) < 0 || n == 0) return;
      if (!present_) present(true);
      place(static_cast<const std::uint8_t*>(data), n);
      started_up_ = true;
      peeked_ += n;
      libpulse().pa_stream_drop(stream_);
    }
  }

  // One block of the server stream, at its place in the recording: after silence up to it, or
  // with what overlaps the recording cut off.
  void place(const std::uint8_t* data, std::size_t n) {
    std::size_t skip = 0;
    if (origin_ && !holding_) {
      const double at = *origin_ + static_cast<double>(peeked_) / byte_rate();
      const auto target = static_cast<std::int64_t>(std::llround(at * spec_.rate)) *
                          static_cast<std::int64_t>(frame_bytes_);
      const auto diff = target - static_cast<std::int64_t>(delivered_bytes_);
      const auto slack =
          static_cast<std::int64_t>(kSlack * spec_.rate) * static_cast<std::int64_t>(frame_bytes_);
      if (diff > slack) {
        // Never past the stop: a block placed after it is dropped below.
        const auto until =
            end_ ? std::min<std::int64_t>(target, static_cast<std::int64_t>(*end_)) : target;
        const auto fill = until - static_cast<std::int64_t>(delivered_bytes_);
        if (fill > 0) gap(static_cast<std::uint64_t>(fill) / frame_bytes_);
      } else if (diff < -slack) {
        skip =
            static_cast<std::size_t>(std::min<std::int64_t>(-diff, static_cast<std::int64_t>(n)));
      }
    }
    if (skip == n) return;
    if (end_ && delivered_bytes_ + (n - skip) > *end_) {
      if (delivered_bytes_ >= *end_) return;
      n = skip + static_cast<std::size_t>(*end_ - delivered_bytes_);
    }
    if (data) {
      deliver(data + skip, n - skip);
    } else {
      silence_.assign(n - skip, 0);
      deliver(silence_.data(), n - skip);
    }
  }

  void on_timing(bool success) {
    if (timing_op_) libpulse().pa_operation_unref(timing_op_);
    timing_op_ = nullptr;
    if (!success || !stream_ || !callbacks_.on_data) return;
    const pa_timing_info* info = libpulse().pa_stream_get_timing_info(stream_);
    if (!info || info->write_index_corrupt || info->write_index < 0) return;
    const auto now = Clock::now();
    next_timing_ = now + kTimingEvery;
    const double round_trip = std::chrono::duration<double>(now - timing_asked_).count();
    // The moment of the answer on this clock: the server's own time stamp, as old as it is now.
    timeval wall{};
    ::gettimeofday(&wall, nullptr);
    const double age = static_cast<double>(wall.tv_sec - info->timestamp.tv_sec) +
                       static_cast<double>(wall.tv_usec - info->timestamp.tv_usec) / 1e6;
    const double at = seconds_since_start(now) - std::clamp(age, 0.0, round_trip);
    // What the source had captured for this stream by then, in seconds of the stream.
    const double captured = static_cast<double>(info->write_index) / byte_rate() +
                            static_cast<double>(info->source_usec) / 1e6;
    const double estimate = at - captured;
    const bool prompt = round_trip <= kPromptAnswer;
    if (holding_) {
      // Asked right after a block arrived: every server stream's origin is taken at the same
      // moment of its source's cycle (a sink hands its monitor blocks ahead of time).
      if (data_since_hold_ && info->write_index > 0 && (prompt || ++tries_ >= kTries)) {
        // A stream that only paused keeps its origin; one that jumped takes the new one.
        if (!origin_ || std::abs(estimate - *origin_) > kJump) origin_ = estimate;
        holding_ = false;
        tries_ = 0;
        drain(false);
        return;
      }
      if (data_since_hold_ && info->write_index > 0) return;  // asked again at the next block
    } else if (origin_) {
      const double off = estimate - *origin_;
      if (std::abs(off) > kJump) {
        if (off < 0.0 || suspended_) {
          // Ahead of its origin: a jump forward; placed by the next answer.
          holding_ = true;
          data_since_hold_ = false;
          return;
        }
      } else if (prompt) {
        // A drifting device clock is followed a little at a time.
        *origin_ += std::clamp(off, -0.001, 0.001);
        return;
      } else {
        return;
      }
    }
    // Captured nothing for a while: wait for more, or give the stream up.
    if (suspended_) return;
    const double silent = origin_ ? estimate - *origin_ : 0.0;
    if (silent > kJump && !holding_) {
      holding_ = true;
      data_since_hold_ = false;
    }
    const bool never = !origin_ && now - opened_at_ >= kFirstDataLimit && !data_since_hold_;
    if ((origin_ && silent >= kSilentLimit && !data_since_hold_) || never) {
      dead_ = true;
      connection_->kick();
    }
  }

  // Silence up to `now` after what was handed on.
  void fill_to(Clock::time_point now) {
    const auto target = static_cast<std::int64_t>(seconds_since_start(now) * spec_.rate);
    const auto written = static_cast<std::int64_t>(delivered_bytes_ / frame_bytes_);
    if (target > written) gap(static_cast<std::uint64_t>(target - written));
  }

  // Silence of `frames` whole frames, after what was handed on.
  void gap(std::uint64_t frames) {
    if (!callbacks_.on_data || frames == 0) return;
    if (!pending_.empty()) {
      // A part frame is completed with silence first.
      silence_.assign(frame_bytes_ - pending_.size() % frame_bytes_, 0);
      deliver(silence_.data(), silence_.size());
    }
    if (!started_up_) {
      // The device's own start (an idle sink waking up) is the recording's beginning, not an
      // interruption: its silence goes in as samples.
      silence_.assign(std::min<std::uint64_t>(frames, spec_.rate / 2) * frame_bytes_, 0);
      for (std::uint64_t left = frames * frame_bytes_; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, silence_.size());
        deliver(silence_.data(), static_cast<std::size_t>(n));
        left -= n;
      }
      return;
    }
    delivered_bytes_ += frames * frame_bytes_;
    if (callbacks_.on_gap) callbacks_.on_gap(frames);
  }

  // Hands whole frames to the data callback; a part frame waits for the rest.
  void deliver(const std::uint8_t* bytes, std::size_t n) {
    if (!callbacks_.on_data) return;
    delivered_bytes_ += n;
    const bool aligned = reinterpret_cast<std::uintptr_t>(bytes) % sample_bytes_ == 0;
    if (pending_.empty() && n % frame_bytes_ == 0 && aligned) {
      emit(bytes, n / sample_bytes_);
      return;
    }
    pending_.insert(pending_.end(), bytes, bytes + n);
    const std::size_t whole = pending_.size() - pending_.size() % frame_bytes_;
    if (whole == 0) return;
    staging_.resize((whole + sizeof(double) - 1) / sizeof(double));
    std::memcpy(staging_.data(), pending_.data(), whole);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    emit(staging_.data(), whole / sample_bytes_);
  }

  void emit(const void* samples, std::size_t count) {
    auto& on_data = callbacks_.on_data;
    switch (format_) {
      case SampleFormat::I16:
        on_data(InputBlock(std::span(static_cast<const std::int16_t*>(samples), count)));
        break;
      case SampleFormat::I32:
        on_data(InputBlock(std::span(static_cast<const std::int32_t*>(samples), count)));
        break;
      case SampleFormat::F32:
        on_data(InputBlock(std::span(static_cast<const float*>(samples), count)));
        break;
      default:
        break;
    }
  }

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

void Connection::attach(PulseStream* stream) {
  streams_.push_back(stream);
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
        c->api()->defer_enable(c->service_, 0);
        c->service();
      },
      this);
  if (service_) api()->defer_enable(service_, 0);
  if (usable()) subscribe();
}

void Connection::detach(PulseStream* stream) {
  std::erase(streams_, stream);
}

void Connection::tick() {
  if (retry_lookup_) {
    retry_lookup_ = false;
    defaults_stale_ = true;
  }
  service();
  bool busy = !usable() || retry_lookup_ || looking_up_;
  for (auto* stream : streams_)
    busy = busy || !stream->steady();
  const auto period = busy ? kTick : kIdleTick;
  next_tick_ = Clock::now() + period;
  const timeval at = wall_time_in(period);
  api()->time_restart(tick_, &at);
}

void Connection::service() {
  if (context_failed_) {
    context_failed_ = false;
    for (auto* stream : streams_)
      stream->lose();
    drop_context();
    defaults_known_ = false;
    looking_up_ = false;
  }
  if (!context_ && Clock::now() >= retry_at_) {
    retry_at_ = Clock::now() + kReconnect;
    gone_ = false;
    if (new_context() && !connect_context()) {
      drop_context();
    }
  }
  if (!usable()) {
    soon();
    return;
  }
  if (defaults_stale_ && !looking_up_) look_up_defaults();
  for (auto* stream : streams_)
    stream->follow();
}

Result<std::unique_ptr<capture::InputStream>> PulseStream::build(
    std::shared_ptr<Connection> connection, const std::string& device, Flow flow,
    const pa_sample_spec& spec, const pa_channel_map& map, SampleFormat format,
    capture::StreamCallbacks callbacks) {
  std::unique_ptr<PulseStream> s(
      new PulseStream(connection, flow, spec, map, format, std::move(callbacks)));
  Connection::Lock lock(*connection);
  if (!connection->usable()) return fail(connection->error_text());
  if (device.empty()) {
    // No device yet: the stream waits for its flow's first one.
    s->awaiting_ = true;
    s->live_ = true;
    return std::unique_ptr<capture::InputStream>(std::move(s));
  }
  if (auto connected = s->connect(device, true); !connected) return fail(connected.error());
  const bool ready = connection->wait(
      [&] { return libpulse().pa_stream_get_state(s->stream_) == PA_STREAM_READY; });
  if (!ready) {
    auto text = libpulse().pa_stream_get_state(s->stream_) == PA_STREAM_FAILED
                    ? std::string(libpulse().pa_strerror(
                          libpulse().pa_context_errno(connection->context())))
                    : connection->error_text();
    return fail(std::move(text));  // the stream is released by ~PulseStream, lock taken anew
  }
  s->live_ = true;
  return std::unique_ptr<capture::InputStream>(std::move(s));
}

struct SourceInfo {
  std::string name;  // empty: no device yet
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;  // an output's monitor
};

class PulseDevice final : public capture::Device {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, SourceInfo source, Flow flow)
      : connection_(std::move(connection)), source_(std::move(source)), flow_(flow) {}

  Result<StreamConfig> default_config() override {
    auto format = format_of(source_.spec.format);
    if (!format) return fail(libpulse().pa_strerror(PA_ERR_NOTSUPPORTED));
    return StreamConfig{
        .channels = source_.spec.channels, .rate = source_.spec.rate, .format = *format};
  }

  Result<std::unique_ptr<capture::InputStream>> build_input_stream(
      const StreamConfig& config, capture::StreamCallbacks callbacks) override {
    auto f = pulse_format(config.format);
    if (!f)
      return fail(
          fmt::format("Sample format {} is not supported", capture::format_name(config.format)));
    pa_sample_spec spec{
        .format = *f, .rate = config.rate, .channels = static_cast<std::uint8_t>(config.channels)};
    if (!libpulse().pa_sample_spec_valid(&spec) || config.channels > PA_CHANNELS_MAX)
      return fail(libpulse().pa_strerror(PA_ERR_INVALID));
    pa_channel_map map = source_.map;
    if (spec.channels != source_.spec.channels)
      libpulse().pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    return PulseStream::build(connection_, source_.name, flow_, spec, map, config.format,
                              std::move(callbacks));
  }

 private:
  std::shared_ptr<Connection> connection_;
  SourceInfo source_;
  Flow flow_;
};

class PulseHost final : public capture::AudioHost {
 public:
  explicit PulseHost(HostOptions options) : options_(std::move(options)) {}

  std::unique_ptr<capture::Device> default_device(Flow flow) override {
    std::lock_guard guard(mutex_);
    if (!tried_) {
      tried_ = true;
      connection_ = Connection::open(options_, Clock::now() + options_.setup_budget);
    }
    if (!connection_) return nullptr;
    auto source = find_source(flow);
    if (!source) return nullptr;
    return std::make_unique<PulseDevice>(connection_, std::move(*source), flow);
  }

  // 48 kHz floats, one channel for a microphone and two for an output, until a device appears;
  // the server converts from whatever it has.
  std::unique_ptr<capture::Device> awaited_device(Flow flow) override {
    std::lock_guard guard(mutex_);
    if (!connection_) return nullptr;
    SourceInfo none;
    none.spec = {.format = PA_SAMPLE_FLOAT32LE,
                 .rate = 48000,
                 .channels = static_cast<std::uint8_t>(flow == Flow::capture ? 1 : 2)};
    libpulse().pa_channel_map_init_extend(&none.map, none.spec.channels, PA_CHANNEL_MAP_DEFAULT);
    return std::make_unique<PulseDevice>(connection_, std::move(none), flow);
  }

 private:
  std::optional<SourceInfo> find_source(Flow flow) {
    Connection& c = *connection_;
    Connection::Lock lock(c);
    if (!c.usable()) return std::nullopt;

    struct Server {
      Connection* connection;
      bool done = false;
      std::string source{}, sink{};
    } server{&c};
    bool ok = c.finish(libpulse().pa_context_get_server_info(
                           c.context(),
                           [](pa_context*, const pa_server_info* i, void* data) {
                             auto* s = static_cast<Server*>(data);
                             if (i && i->default_source_name) s->source = i->default_source_name;
                             if (i && i->default_sink_name) s->sink = i->default_sink_name;
                             s->done = true;
                             s->connection->signal();
                           },
                           &server),
                       server.done);
    if (!ok) return std::nullopt;

    // The monitor of the default sink is the system sound: it is the loopback, and never the
    // microphone (a server without a microphone falls back to it as its default source). Any
    // other monitor set as the default source is a virtual microphone and records as one.
    std::string loopback;
    if (!server.sink.empty()) {
      struct Sink {
        Connection* connection;
        bool done = false;
        std::string monitor{};
      } sink{&c};
      ok = c.finish(libpulse().pa_context_get_sink_info_by_name(
                        c.context(), server.sink.c_str(),
                        [](pa_context*, const pa_sink_info* i, int eol, void* data) {
                          auto* s = static_cast<Sink*>(data);
                          if (i && i->monitor_source_name) s->monitor = i->monitor_source_name;
                          if (eol != 0) {
                            s->done = true;
                            s->connection->signal();
                          }
                        },
                        &sink),
                    sink.done);
      if (!ok) return std::nullopt;
      loopback = sink.monitor;
    }
    std::string name = flow == Flow::render ? loopback : server.source;
    if (flow == Flow::capture && !loopback.empty() && name == loopback) return std::nullopt;
    if (name.empty()) return std::nullopt;

    struct Source {
      Connection* connection;
      bool done = false;
      bool found = false;
      SourceInfo info{};
    } source{&c};
    ok = c.finish(libpulse().pa_context_get_source_info_by_name(
                      c.context(), name.c_str(),
                      [](pa_context*, const pa_source_info* i, int eol, void* data) {
                        auto* s = static_cast<Source*>(data);
                        if (i) {
                          s->found = true;
                          s->info.name = i->name;
                          s->info.spec = i->sample_spec;
                          s->info.map = i->channel_map;
                          s->info.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                        }
                        if (eol != 0) {
                          s->done = true;
                          s->connection->signal();
                        }
                      },
                      &source),
                  source.done);
    if (!ok || !source.found) return std::nullopt;
    if (flow == Flow::capture && source.info.monitor) c.set_monitor_microphone(source.info.name);
    return source.info;
  }

  HostOptions options_;
  std::mutex mutex_;
  bool tried_ = false;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<capture::AudioHost> make_host(HostOptions options) {
  return std::make_shared<PulseHost>(std::move(options));
}

}  // namespace talvenix::platform::pulse

namespace talvenix::capture {
std::shared_ptr<AudioHost> system_audio_host() {
  return platform::pulse::make_host();
}
}  // namespace talvenix::capture
