#include "platform/linux/pulse_stream.hpp"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

namespace talvenix::platform::pulse {

using capture::InputBlock;

Result<void> PulseStream::play() {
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

void PulseStream::close() {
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
      end_ =
          static_cast<std::uint64_t>(seconds_since_start(Clock::now()) * spec_.rate) * frame_bytes_;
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

bool PulseStream::steady() const {
  return !playing_ || (stream_ && !dead_ && !suspended_ && !holding_ && !awaiting_ &&
                       libpulse().pa_stream_get_state(stream_) == PA_STREAM_READY);
}

void PulseStream::tick() {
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

void PulseStream::follow() {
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

void PulseStream::lose() {
  if (stream_ && libpulse().pa_stream_get_state(stream_) == PA_STREAM_READY) drain(true);
  drop_stream();
  present(false);
  reopen_at_ = {};
}

Result<void> PulseStream::connect(const std::string& device, bool corked) {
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

void PulseStream::open(const std::string& device) {
  if (!connect(device, false)) {
    drop_stream();
    device_ = device;
    reopen_at_ = Clock::now() + kReopen;
    present(false);
  }
}

void PulseStream::drop_stream() {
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

void PulseStream::present(bool now) {
  if (!now) started_up_ = true;
  if (now) awaiting_ = false;
  if (present_ == now) return;
  present_ = now;
  if (callbacks_.on_presence) callbacks_.on_presence(now);
}

void PulseStream::on_state() {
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

void PulseStream::on_suspended() {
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

void PulseStream::on_readable() {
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

void PulseStream::watch(std::chrono::milliseconds after) {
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

void PulseStream::ask_timing() {
  if (timing_op_ || !stream_) return;
  timing_asked_ = Clock::now();
  timing_op_ = libpulse().pa_stream_update_timing_info(
      stream_,
      [](pa_stream*, int success, void* self) {
        static_cast<PulseStream*>(self)->on_timing(success != 0);
      },
      this);
}

void PulseStream::drain(bool all) {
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

void PulseStream::place(const std::uint8_t* data, std::size_t n) {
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
      skip = static_cast<std::size_t>(std::min<std::int64_t>(-diff, static_cast<std::int64_t>(n)));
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

void PulseStream::on_timing(bool success) {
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

void PulseStream::fill_to(Clock::time_point now) {
  const auto target = static_cast<std::int64_t>(seconds_since_start(now) * spec_.rate);
  const auto written = static_cast<std::int64_t>(delivered_bytes_ / frame_bytes_);
  if (target > written) gap(static_cast<std::uint64_t>(target - written));
}

void PulseStream::gap(std::uint64_t frames) {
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

void PulseStream::deliver(const std::uint8_t* bytes, std::size_t n) {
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

void PulseStream::emit(const void* samples, std::size_t count) {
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

}  // namespace talvenix::platform::pulse
