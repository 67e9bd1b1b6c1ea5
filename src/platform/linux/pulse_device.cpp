#include "platform/linux/pulse_device.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/shared_library.hpp"

namespace talvenix::platform::pulse {

using capture::DataCallback;
using capture::ErrorCallback;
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
  X(pa_context_rttime_restart)          \
  X(pa_context_set_state_callback)      \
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
  X(pa_stream_new)                      \
  X(pa_stream_peek)                     \
  X(pa_stream_readable_size)            \
  X(pa_stream_set_read_callback)        \
  X(pa_stream_set_state_callback)       \
  X(pa_stream_unref)                    \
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

// One client connection with its event thread. Every call below that takes the lock says so;
// the rest expect the caller to hold it.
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

  // Connects, waiting at most for the answer limit; nullptr when no server answers or libpulse
  // cannot be loaded.
  static std::shared_ptr<Connection> open(const HostOptions& options,
                                          Clock::time_point budget_end) {
    if (!load_library()) return nullptr;
    auto c = std::shared_ptr<Connection>(new Connection(options, budget_end));
    c->loop_ = libpulse().pa_threaded_mainloop_new();
    if (!c->loop_) return nullptr;
    libpulse().pa_threaded_mainloop_set_name(c->loop_, "talvenix-pulse");
    c->context_ =
        libpulse().pa_context_new(libpulse().pa_threaded_mainloop_get_api(c->loop_), "Talvenix");
    if (!c->context_) return nullptr;
    libpulse().pa_context_set_state_callback(
        c->context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->signal(); },
        c.get());
    if (libpulse().pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
    Lock lock(*c);
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (libpulse().pa_context_connect(c->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return nullptr;
    if (!c->wait([&] { return libpulse().pa_context_get_state(c->context_) == PA_CONTEXT_READY; }))
      return nullptr;
    return c;
  }

  ~Connection() {
    if (!loop_) return;
    if (context_) {
      {
        Lock lock(*this);
        libpulse().pa_context_set_state_callback(context_, nullptr, nullptr);
        libpulse().pa_context_disconnect(context_);
        libpulse().pa_context_unref(context_);
      }
    }
    libpulse().pa_threaded_mainloop_stop(loop_);
    libpulse().pa_threaded_mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }
  pa_mainloop_api* api() const { return libpulse().pa_threaded_mainloop_get_api(loop_); }
  bool usable() const {
    return !gone_ && libpulse().pa_context_get_state(context_) == PA_CONTEXT_READY;
  }
  std::string error_text() const {
    if (gone_) return libpulse().pa_strerror(PA_ERR_TIMEOUT);
    return libpulse().pa_strerror(libpulse().pa_context_errno(context_));
  }
  void signal() { libpulse().pa_threaded_mainloop_signal(loop_, 0); }

  // Waits (lock held) until done() holds. false when the server fails or misses the answer
  // limit or the set-up budget; a server that misses it is treated as gone from then on.
  template <class Done>
  bool wait(Done done) {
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

  Clock::time_point budget_end() const { return budget_end_; }

 private:
  Connection(const HostOptions& options, Clock::time_point budget_end)
      : answer_timeout_(options.answer_timeout), budget_end_(budget_end) {}

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool gone_ = false;
  std::chrono::milliseconds answer_timeout_;
  Clock::time_point budget_end_;
};

class PulseStream final : public capture::InputStream {
 public:
  // How often a running stream is held against the wall clock, and how far it may fall behind
  // before it counts as stalled: well above the 50 ms blocks and the server's usual latency,
  // well below what would put the two recordings audibly apart.
  static constexpr pa_usec_t kClockCheck = 100 * PA_USEC_PER_MSEC;
  static constexpr double kStallBound = 0.25;
  // A first block later than this after the start is led in with silence.
  static constexpr double kLeadInBound = 0.05;

  static Result<std::unique_ptr<capture::InputStream>> build(
      std::shared_ptr<Connection> connection, const std::string& device, const char* name,
      const pa_sample_spec& spec, const pa_channel_map& map, SampleFormat format,
      DataCallback on_data, ErrorCallback on_error);

  ~PulseStream() override { close(); }

  Result<void> play() override {
    Connection::Lock lock(*connection_);
    if (!stream_) return fail(libpulse().pa_strerror(PA_ERR_BADSTATE));
    struct Done {
      Connection* connection;
      bool done = false;
      bool success = false;
    } result{connection_.get()};
    started_ = Clock::now();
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
    clock_timer_ = libpulse().pa_context_rttime_new(
        connection_->context(), libpulse().pa_rtclock_now() + kClockCheck,
        [](pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
          auto* stream = static_cast<PulseStream*>(self);
          stream->keep_on_clock();
          libpulse().pa_context_rttime_restart(stream->connection_->context(), event,
                                               libpulse().pa_rtclock_now() + kClockCheck);
        },
        this);
    return {};
  }

  void close() override {
    DataCallback data;
    ErrorCallback error;
    {
      Connection::Lock lock(*connection_);
      if (clock_timer_) {
        // A source that stalled until the very end is filled up to the stop.
        if (stream_ && delivered_ && on_data_) fill_gap(readable_now(), kStallBound);
        connection_->api()->time_free(clock_timer_);
        clock_timer_ = nullptr;
      }
      if (stream_) {
        libpulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
        libpulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(libpulse().pa_stream_get_state(stream_)))
          libpulse().pa_stream_disconnect(stream_);
        libpulse().pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      data.swap(on_data_);
      error.swap(on_error_);
    }
    // The callbacks, and the sample channel's sender in the data callback, go here.
  }

 private:
  PulseStream(std::shared_ptr<Connection> connection, const pa_sample_spec& spec,
              SampleFormat format, DataCallback on_data, ErrorCallback on_error)
      : connection_(std::move(connection)),
        frame_bytes_(libpulse().pa_frame_size(&spec)),
        sample_bytes_(libpulse().pa_sample_size(&spec)),
        rate_(spec.rate),
        format_(format),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  void on_state() {
    if (live_ && !reported_ && libpulse().pa_stream_get_state(stream_) == PA_STREAM_FAILED) {
      reported_ = true;
      if (on_error_) on_error_(connection_->error_text());
      // A failed stream delivers nothing more: let go of the data callback, so the writer
      // finalises its file now.
      DataCallback gone;
      gone.swap(on_data_);
    }
    connection_->signal();
  }

  void on_readable() {
    if (!delivered_) {
      lead_in(kLeadInBound);
    } else if (stalled_) {
      lead_in(kStallBound);
    }
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (libpulse().pa_stream_peek(stream_, &data, &n) < 0 || n == 0) return;
      if (data) {
        deliver(static_cast<const std::uint8_t*>(data), n);
      } else {
        // A hole: silence of its length keeps the recording in time.
        silence_.assign(n, 0);
        deliver(silence_.data(), n);
      }
      libpulse().pa_stream_drop(stream_);
    }
  }

  // A device may deliver its first block late (an idle sink wakes up, a headset switches on).
  // The time it was silent goes first as silence, so that both recordings start at the moment
  // their streams started and stay aligned. A source that resumes after a stall is led in the
  // same way, with the wider bound of a running stream.
  void lead_in(double bound) {
    const std::size_t readable = readable_now();
    if (readable == 0) return;
    delivered_ = true;
    stalled_ = false;
    fill_gap(readable, bound);
  }

  // A source may also stop delivering later without reporting a hole (a suspended device, a
  // stalled server). Both recordings stay on the wall clock: a source that has fallen behind
  // the time since its start by more than the bound with nothing waiting is marked stalled, and
  // when it delivers again (or at close) the gap goes in as silence before its new blocks. Only
  // then: a server that is merely slow hands over the blocks it owes at once, which then cover
  // the time, and nothing is added. Runs every kClockCheck.
  void keep_on_clock() {
    if (!delivered_ || stalled_ || !on_data_) return;
    const std::size_t readable = readable_now();
    if (readable == 0 && behind(0) >= kStallBound) stalled_ = true;
  }

  std::size_t readable_now() const {
    const std::size_t readable = libpulse().pa_stream_readable_size(stream_);
    return readable == static_cast<std::size_t>(-1) ? 0 : readable;
  }

  // Seconds since the start that neither the frames handed on nor the `readable` bytes waiting
  // in the stream cover.
  double behind(std::size_t readable) const {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    return elapsed - static_cast<double>(delivered_bytes_ + readable) /
                         (static_cast<double>(frame_bytes_) * rate_);
  }

  // Silence for the time that the source is behind, when that is at least `bound` seconds.
  void fill_gap(std::size_t readable, double bound) {
    const double gap = behind(readable);
    // Silence goes in between whole frames only; a part frame waits for its rest first.
    if (gap < bound || !pending_.empty()) return;
    const auto frames = static_cast<std::size_t>(gap * rate_);
    silence_.assign(frames * frame_bytes_, 0);
    deliver(silence_.data(), silence_.size());
  }

  // Hands whole frames to the data callback; a part frame waits for the rest.
  void deliver(const std::uint8_t* bytes, std::size_t n) {
    if (!on_data_) return;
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
    switch (format_) {
      case SampleFormat::I16:
        on_data_(InputBlock(std::span(static_cast<const std::int16_t*>(samples), count)));
        break;
      case SampleFormat::I32:
        on_data_(InputBlock(std::span(static_cast<const std::int32_t*>(samples), count)));
        break;
      case SampleFormat::F32:
        on_data_(InputBlock(std::span(static_cast<const float*>(samples), count)));
        break;
      default:
        break;
    }
  }

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_;
  std::size_t sample_bytes_;
  std::uint32_t rate_;
  SampleFormat format_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool live_ = false;       // built: from now on a failure is a stream error
  bool reported_ = false;   // the failure has been reported
  bool delivered_ = false;  // the first block has come
  bool stalled_ = false;    // fell behind the clock with nothing to read
  Clock::time_point started_;
  std::uint64_t delivered_bytes_ = 0;  // data and silence handed on since the start
  pa_time_event* clock_timer_ = nullptr;
  std::vector<std::uint8_t> pending_;
  std::vector<double> staging_;  // aligned for every sample type
  std::vector<std::uint8_t> silence_;
};

Result<std::unique_ptr<capture::InputStream>> PulseStream::build(
    std::shared_ptr<Connection> connection, const std::string& device, const char* name,
    const pa_sample_spec& spec, const pa_channel_map& map, SampleFormat format,
    DataCallback on_data, ErrorCallback on_error) {
  std::unique_ptr<PulseStream> s(
      new PulseStream(connection, spec, format, std::move(on_data), std::move(on_error)));
  Connection::Lock lock(*connection);
  if (!connection->usable()) return fail(connection->error_text());
  s->stream_ = libpulse().pa_stream_new(connection->context(), name, &spec, &map);
  if (!s->stream_) return fail(connection->error_text());
  libpulse().pa_stream_set_state_callback(
      s->stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_state(); },
      s.get());
  libpulse().pa_stream_set_read_callback(
      s->stream_,
      [](pa_stream*, std::size_t, void* self) { static_cast<PulseStream*>(self)->on_readable(); },
      s.get());
  // About 50 ms per block: the page reads the level meters every 100 ms or so and each
  // reading resets the peak, so a block must land between any two readings or the meter
  // flickers to zero; larger blocks would save a few wake-ups a second at that cost.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize =
      static_cast<std::uint32_t>(libpulse().pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (libpulse().pa_stream_connect_record(s->stream_, device.c_str(), &attr, flags) < 0)
    return fail(connection->error_text());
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
  std::string name;
  pa_sample_spec spec{};
  pa_channel_map map{};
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
      const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) override {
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
    const char* name = flow_ == Flow::capture ? "Microphone" : "System sound";
    return PulseStream::build(connection_, source_.name, name, spec, map, config.format,
                              std::move(on_data), std::move(on_error));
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
                        }
                        if (eol != 0) {
                          s->done = true;
                          s->connection->signal();
                        }
                      },
                      &source),
                  source.done);
    if (!ok || !source.found) return std::nullopt;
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
