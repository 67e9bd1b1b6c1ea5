/*
 * Finds the PulseAudio server's default devices and hands them out as capture devices. PulseHost
 * opens one shared Connection on the first default_device call and never retries it. It then
 * queries, under the connection's lock, the server's default names, the default sink's monitor and
 * the chosen source's spec. Each PulseDevice keeps that source's spec and channel map, reports it
 * as its default configuration and passes a requested configuration, with the same connection, to
 * PulseStream::build. awaited_device gives a device with no name, whose stream waits for a device
 * to appear.
 */
#include "platform/linux/pulse_device.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <bit>
#include <mutex>
#include <optional>

#include "platform/linux/pulse_choice.hpp"
#include "platform/linux/pulse_connection.hpp"
#include "platform/linux/pulse_library.hpp"
#include "platform/linux/pulse_stream.hpp"

namespace talvenix::platform::pulse {

using capture::SampleFormat;
using capture::StreamConfig;

// pulse_format maps the generic I16, I32 and F32 kinds to the server's little-endian formats,
// which share the host's own sample layout only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "the sample format names below assume a little-endian host");

// Picks the source a stream of this flow should record now; an empty result means no device for
// that flow. Example: default source "a.monitor", source_is_monitor true, loopback "b.monitor" and
// an empty monitor_microphone give an empty name, since that monitor was not the microphone at the
// start.
std::string wanted_source(Flow flow, const std::string& default_source, bool source_is_monitor,
                          const std::string& loopback, const std::string& monitor_microphone) {
  if (flow == Flow::render) return loopback;
  // The monitor of the default sink is the system sound, never the microphone; nor is any
  // other output's monitor the server falls back to, unless it was the microphone at the
  // start (a virtual microphone).
  if (!loopback.empty() && default_source == loopback) return {};
  if (source_is_monitor && default_source != monitor_microphone) return {};
  return default_source;
}

namespace {

// Both the packed 24-bit and the 24-in-32 variants of each byte order map to one I24 kind; any
// format without a generic counterpart yields nullopt.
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

// A source's name with the sample spec and channel map the server reported for it.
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

  // Reports the source's own channels, rate and format; a server format with no generic
  // counterpart fails as not supported.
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
    // The separate channel check matters because the cast above keeps only the low byte: 257
    // channels would become 1 and pass pa_sample_spec_valid.
    if (!libpulse().pa_sample_spec_valid(&spec) || config.channels > PA_CHANNELS_MAX)
      return fail(libpulse().pa_strerror(PA_ERR_INVALID));
    pa_channel_map map = source_.map;
    // When the requested channel count differs from the source's, the map is rebuilt as the
    // server's default layout for that count; otherwise the source's own map is kept.
    if (spec.channels != source_.spec.channels)
      libpulse().pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    // An empty source_.name, as awaited_device gives, makes the built stream wait for its flow's
    // first device instead of connecting.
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

  // The first call opens the connection with a deadline of setup_budget from now; a failed open
  // leaves connection_ null, and every later call returns nullptr without trying again.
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
    // Returns nullptr until a default_device call has opened a connection.
    if (!connection_) return nullptr;
    SourceInfo none;
    none.spec = {.format = PA_SAMPLE_FLOAT32LE,
                 .rate = 48000,
                 .channels = static_cast<std::uint8_t>(flow == Flow::capture ? 1 : 2)};
    libpulse().pa_channel_map_init_extend(&none.map, none.spec.channels, PA_CHANNEL_MAP_DEFAULT);
    return std::make_unique<PulseDevice>(connection_, std::move(none), flow);
  }

 private:
  // Runs three server queries in turn, each waited for by Connection::finish under the connection
  // lock. They fetch the default source and sink names, then the default sink's monitor, then the
  // chosen source's spec. A failed query or a missing device yields nullopt.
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
                          // List queries call back once per entry and once more with eol set; only
                          // that last call marks the query done.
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
    // A default source that is the loopback means the server has no microphone, so a capture flow
    // gets none.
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
                          // A source that is some sink's monitor carries a valid monitor_of_sink
                          // index.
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
    // A monitor chosen as the microphone is remembered on the connection as the monitor
    // microphone.
    if (flow == Flow::capture && source.info.monitor) c.set_monitor_microphone(source.info.name);
    return source.info;
  }

  HostOptions options_;
  // Guards tried_ and connection_ across default_device and awaited_device.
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
  // The system host takes the default HostOptions: libpulse's own server lookup, a 4 s answer
  // timeout and a 9 s set-up budget.
  return platform::pulse::make_host();
}
}  // namespace talvenix::capture
