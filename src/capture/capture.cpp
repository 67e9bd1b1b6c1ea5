#include "capture/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/meeting_files.hpp"
#include "base/text.hpp"
#include "capture/writer.hpp"

namespace talvenix::capture {

namespace fs = std::filesystem;

std::string_view source_name(Source source) {
  return source == Source::Mic ? "Mic" : "System";
}

std::string_view source_label(Source source) {
  return source == Source::Mic ? "마이크" : "시스템 소리";
}

std::string_view source_file(Source source) {
  return source == Source::Mic ? meeting_files::kMicFile : meeting_files::kSystemFile;
}

namespace {

inline float to_float(std::int16_t x) {
  return static_cast<float>(x) * 0x1p-15f;
}
inline float to_float(std::int32_t x) {
  return static_cast<float>(x) * 0x1p-31f;
}
inline float to_float(std::uint16_t x) {
  return static_cast<float>(static_cast<std::int16_t>(x - 32768)) * 0x1p-15f;
}
inline float to_float(float x) {
  return x;
}
inline float to_float(double x) {
  return static_cast<float>(x);
}

bool accepted(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U16:
    case SampleFormat::F32:
    case SampleFormat::F64:
      return true;
    default:
      return false;
  }
}

std::string joined(const Warnings& warnings) {
  std::string out;
  for (const auto& w : warnings) {
    if (!out.empty()) out += " · ";
    out += w;
  }
  return out;
}

}  // namespace

DataCallback make_data_callback(Sender<Block> samples, std::shared_ptr<Levels> levels,
                                Source source) {
  return [samples = std::move(samples), levels = std::move(levels),
          source](const InputBlock& input) mutable {
    Block block;
    float peak = 0.0f;
    std::visit(
        [&](auto span) {
          block.resize(span.size());
          for (std::size_t i = 0; i < span.size(); ++i) {
            const float v = to_float(span[i]);
            block[i] = v;
            const float a = std::fabs(v);
            if (a > peak) peak = a;  // a NaN compares false and is passed over
          }
        },
        input);
    auto& level = levels->peak[static_cast<std::size_t>(source)];
    if (peak > level.load()) level.store(peak);
    samples.send(std::move(block));
  };
}

ErrorCallback make_error_callback(Source source) {
  return [source](const std::string& text) {
    const std::string line = fmt::format("[{}] {}\n", source_name(source), text);
    std::fputs(line.c_str(), stderr);
  };
}

namespace {

// Gaps closer than this are one interruption: a fragment that slipped in between two fills.
constexpr double kGapJoin = 0.25;
// Gaps up to this long are not worth a warning.
constexpr double kGapWarning = 1.0;
// Silence goes to the writer in blocks of at most this many seconds.
constexpr double kSilenceBlock = 0.5;

// The source's place in its recording, shared by the callbacks of one stream.
struct Feed {
  Sender<Block> samples;
  std::shared_ptr<Levels> levels;
  Source source;
  std::uint32_t channels;
  std::uint32_t rate;
  std::shared_ptr<GapLog> log;
  std::uint64_t frames = 0;  // data and silence handed on
};

}  // namespace

StreamCallbacks make_stream_callbacks(Sender<Block> samples, std::shared_ptr<Levels> levels,
                                      Source source, StreamConfig config,
                                      std::shared_ptr<GapLog> log) {
  auto feed = std::make_shared<Feed>(Feed{.samples = std::move(samples),
                                          .levels = std::move(levels),
                                          .source = source,
                                          .channels = std::max<std::uint32_t>(config.channels, 1),
                                          .rate = std::max<std::uint32_t>(config.rate, 1),
                                          .log = std::move(log)});
  // The data callback of make_data_callback, counting the frames it passes on.
  auto convert = make_data_callback(Sender<Block>(feed->samples), feed->levels, source);
  StreamCallbacks callbacks;
  callbacks.on_data = [feed, convert = std::move(convert)](const InputBlock& input) mutable {
    std::visit([&](auto span) { feed->frames += span.size() / feed->channels; }, input);
    convert(input);
  };
  callbacks.on_error = make_error_callback(source);
  callbacks.on_gap = [feed](std::uint64_t frames) {
    if (frames == 0) return;
    const double at = static_cast<double>(feed->frames) / feed->rate;
    const double length = static_cast<double>(frames) / feed->rate;
    auto& gaps = feed->log->gaps;
    if (!gaps.empty() && at - (gaps.back().start + gaps.back().length) < kGapJoin) {
      gaps.back().length = at + length - gaps.back().start;
    } else {
      gaps.push_back({.start = at, .length = length});
    }
    feed->frames += frames;
    const auto most = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(kSilenceBlock * static_cast<double>(feed->rate)));
    while (frames > 0) {
      const auto n = std::min(frames, most);
      feed->samples.send(Block(static_cast<std::size_t>(n) * feed->channels, 0.0f));
      frames -= n;
    }
  };
  callbacks.on_presence = [levels = feed->levels, source](bool present) {
    levels->lost[static_cast<std::size_t>(source)].store(!present);
  };
  return callbacks;
}

std::string gap_warning(Source source, const Gap& gap) {
  // The moment the sound stopped, to the nearest second: never a second before it.
  const auto start = static_cast<std::uint64_t>(std::llround(std::max(0.0, gap.start)));
  const auto length =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(gap.length)));
  const std::string at =
      start >= 3600 ? fmt::format("{}:{:02}:{:02}", start / 3600, start / 60 % 60, start % 60)
                    : fmt::format("{}:{:02}", start / 60, start % 60);
  return fmt::format("{} 녹음 끊김: {}부터 {}초", source_label(source), at, length);
}

namespace {

// A source that had no device at the start. Its writer starts when a device appears, so that a
// source never found leaves no file; until then its warning stands as if it had failed.
struct Awaited {
  Source source;
  std::size_t warning = 0;  // its "녹음 안 됨" in the warnings
  std::shared_ptr<GapLog> log;
  std::mutex mutex;  // the stream's thread starts the writer, the capture thread joins it
  bool found = false;
  std::optional<tasks::Thread<Result<void>>> writer;
  std::optional<std::string> failure;  // the writer could not be started
};

constexpr std::string_view kNoDevice = "장치 없음";

// What the capture thread holds while it records.
struct Sources {
  std::vector<std::unique_ptr<InputStream>> streams;
  std::vector<tasks::Thread<Result<void>>> writers;
  // Writers of sources that failed after their writer started: their results count for nothing,
  // but they are waited for before the thread ends, so that every file is final by then.
  std::vector<tasks::Thread<Result<void>>> let_go;
  // The gaps of each source that records.
  std::vector<std::pair<Source, std::shared_ptr<GapLog>>> gap_logs;
  // Sources waiting for a device, and their streams (which do not make the capture ready).
  std::vector<std::shared_ptr<Awaited>> awaited;
  std::vector<std::unique_ptr<InputStream>> waiting_streams;
};

// Sets a source without a device up to wait for one. false when the host cannot wait.
bool await_source(Source source, AudioHost& host, const fs::path& folder,
                  const std::shared_ptr<Levels>& levels, Sources& sources, std::size_t warning) {
  auto device = host.awaited_device(source == Source::Mic ? Flow::capture : Flow::render);
  if (!device) return false;
  auto config = device->default_config();
  if (!config || !accepted(config->format)) return false;
  auto awaited = std::make_shared<Awaited>();
  awaited->source = source;
  awaited->warning = warning;
  awaited->log = std::make_shared<GapLog>();
  auto [sender, receiver] = make_channel<Block>();
  auto callbacks = make_stream_callbacks(std::move(sender), levels, source, *config, awaited->log);
  // Found: its writer starts before the first block (the silence of the time before) is sent.
  callbacks.on_presence = [awaited = std::weak_ptr<Awaited>(awaited), levels,
                           receiver = std::make_shared<Receiver<Block>>(std::move(receiver)),
                           path = folder / text::path_from_utf8(source_file(source)),
                           config = *config,
                           lost = std::move(callbacks.on_presence)](bool present) mutable {
    lost(present);
    auto a = awaited.lock();
    if (!present || !a) return;
    std::lock_guard guard(a->mutex);
    if (a->found) return;
    a->found = true;
    auto writer = tasks::Thread<Result<void>>::start(
        {.name = fmt::format("talvenix-write-{}", source_name(a->source))},
        [receiver = std::move(*receiver), path, levels, source = a->source,
         channels = config.channels, rate = config.rate]() mutable {
          return write_wav(std::move(receiver), path, levels, source, channels, rate);
        });
    if (writer) {
      a->writer = std::move(*writer);
    } else {
      a->failure = writer.error().outer();
    }
    levels->active[static_cast<std::size_t>(a->source)].store(true);
  };
  auto stream = device->build_input_stream(*config, std::move(callbacks));
  if (!stream) return false;
  if (!(*stream)->play()) {
    (*stream)->close();
    return false;
  }
  sources.waiting_streams.push_back(std::move(*stream));
  sources.awaited.push_back(std::move(awaited));
  return true;
}

// Sets one source up: its device, its writer, its stream. The failure's text, or nothing when it
// records.
std::optional<std::string> start_source(Source source, AudioHost& host, const fs::path& folder,
                                        const std::shared_ptr<Levels>& levels, Sources& sources) {
  auto device = host.default_device(source == Source::Mic ? Flow::capture : Flow::render);
  if (!device) return std::string(kNoDevice);
  auto config = device->default_config();
  if (!config) return config.error().outer();
  auto [sender, receiver] = make_channel<Block>();
  auto writer = tasks::Thread<Result<void>>::start(
      {.name = fmt::format("talvenix-write-{}", source_name(source))},
      [receiver = std::move(receiver), path = folder / text::path_from_utf8(source_file(source)),
       levels, source, channels = config->channels, rate = config->rate]() mutable {
        return write_wav(std::move(receiver), path, levels, source, channels, rate);
      });
  if (!writer) return writer.error().outer();
  // From here on a failure lets the writer go: with its sender gone it finalises a file that
  // holds the header only.
  auto let_writer_go = [&](std::string text) {
    sources.let_go.push_back(std::move(*writer));
    return text;
  };
  if (!accepted(config->format))
    return let_writer_go(fmt::format("지원하지 않는 형식 {}", format_name(config->format)));
  auto log = std::make_shared<GapLog>();
  auto stream = device->build_input_stream(
      *config, make_stream_callbacks(std::move(sender), levels, source, *config, log));
  if (!stream) return let_writer_go(stream.error().outer());
  if (auto played = (*stream)->play(); !played) {
    (*stream)->close();
    return let_writer_go(played.error().outer());
  }
  sources.streams.push_back(std::move(*stream));
  sources.writers.push_back(std::move(*writer));
  sources.gap_logs.emplace_back(source, std::move(log));
  levels->active[static_cast<std::size_t>(source)].store(true);
  return std::nullopt;
}

// Closes the streams, so that every writer sees its channel close after its last block, then
// waits for the writers; the warnings of those that failed.
void finish_sources(Sources& sources, Warnings& warnings) {
  for (auto& stream : sources.streams)
    stream->close();
  sources.streams.clear();
  for (auto& stream : sources.waiting_streams)
    stream->close();
  sources.waiting_streams.clear();
  for (auto& writer : sources.writers) {
    auto result = writer.join();
    if (!result) {
      warnings.emplace_back("파일 쓰기 스레드가 멈췄습니다");
    } else if (!*result) {
      warnings.push_back(fmt::format("파일 쓰기: {}", result->error().outer()));
    }
  }
  for (auto& writer : sources.let_go)
    writer.join();
  // A source found later records like the others: its "녹음 안 됨" goes, its gaps stay.
  for (auto it = sources.awaited.rbegin(); it != sources.awaited.rend(); ++it) {
    auto& a = **it;
    std::lock_guard guard(a.mutex);
    if (!a.found) continue;
    warnings.erase(warnings.begin() + static_cast<std::ptrdiff_t>(a.warning));
    if (a.failure) warnings.push_back(fmt::format("파일 쓰기: {}", *a.failure));
    if (!a.writer) continue;
    auto result = a.writer->join();
    if (!result) {
      warnings.emplace_back("파일 쓰기 스레드가 멈췄습니다");
    } else if (!*result) {
      warnings.push_back(fmt::format("파일 쓰기: {}", result->error().outer()));
    }
    sources.gap_logs.emplace_back(a.source, a.log);
  }
}

// The interruptions of both sources worth a warning, in the order in which they began.
void add_gap_warnings(const Sources& sources, Warnings& warnings) {
  std::vector<std::pair<Source, Gap>> gaps;
  for (const auto& [source, log] : sources.gap_logs)
    for (const auto& gap : log->gaps)
      if (gap.length > kGapWarning) gaps.emplace_back(source, gap);
  std::stable_sort(gaps.begin(), gaps.end(),
                   [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
  for (const auto& [source, gap] : gaps)
    warnings.push_back(gap_warning(source, gap));
}

// Waits until the writer of each recording source knows whether its file began; false when one
// did not.
bool files_begun(const Sources& sources, Levels& levels) {
  bool all = true;
  for (const auto& [source, log] : sources.gap_logs) {
    auto& start = levels.file_start[static_cast<std::size_t>(source)];
    start.wait(Levels::FileStart::pending);
    all = all && start.load() == Levels::FileStart::begun;
  }
  return all;
}

}  // namespace

Warnings capture_thread(Receiver<Stop> stop, Sender<std::optional<Error>> ready, fs::path folder,
                        std::shared_ptr<Levels> levels, std::shared_ptr<AudioHost> host) {
  Warnings warnings;
  Sources sources;
  std::vector<Source> missing;
  for (Source source : {Source::Mic, Source::System}) {
    if (auto failure = start_source(source, *host, folder, levels, sources)) {
      warnings.push_back(fmt::format("{} 녹음 안 됨: {}", source_label(source), *failure));
      if (*failure == kNoDevice) missing.push_back(source);
    }
  }
  // A source without a device is taken up when one appears, while the other records.
  if (!sources.streams.empty()) {
    for (Source source : missing) {
      const auto at = static_cast<std::size_t>(
          std::find(warnings.begin(), warnings.end(),
                    fmt::format("{} 녹음 안 됨: {}", source_label(source), kNoDevice)) -
          warnings.begin());
      await_source(source, *host, folder, levels, sources, at);
    }
  }
  if (sources.streams.empty()) {
    ready.send(Error(joined(warnings)));
    finish_sources(sources, warnings);
    return warnings;
  }
  // A recording whose file cannot even begin (a full disk) would lose the whole meeting: the
  // start fails with the writers' errors instead.
  if (!files_begun(sources, *levels)) {
    finish_sources(sources, warnings);
    ready.send(Error(joined(warnings)));
    return warnings;
  }
  ready.send(std::nullopt);
  ready.reset();

  stop.recv();  // a stop message, or the handle is gone

  finish_sources(sources, warnings);
  add_gap_warnings(sources, warnings);
  return warnings;
}

Result<CaptureHandle> start_capture(const fs::path& folder) {
  return start_capture(folder, system_audio_host());
}

Result<CaptureHandle> start_capture(const fs::path& folder, std::shared_ptr<AudioHost> host) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(files::os_error_text(ec));

  auto levels = std::make_shared<Levels>();
  auto [stop_sender, stop_receiver] = make_channel<Stop>();
  auto [ready_sender, ready_receiver] = make_channel<std::optional<Error>>();

  auto thread = tasks::Thread<Warnings>::start(
      {.name = "talvenix-capture"},
      [stop = std::move(stop_receiver), ready = std::move(ready_sender), folder, levels,
       host = std::move(host)]() mutable {
        return capture_thread(std::move(stop), std::move(ready), std::move(folder),
                              std::move(levels), std::move(host));
      });
  if (!thread) return fail(std::move(thread.error()));

  std::optional<std::optional<Error>> message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  const auto status = ready_receiver.recv_until(deadline, message);
  ready_receiver.reset();
  if (status == Receiver<std::optional<Error>>::Status::message) {
    if (!*message) {
      return CaptureHandle{.stop = std::move(stop_sender),
                           .levels = std::move(levels),
                           .thread = std::move(*thread)};
    }
    thread->join();  // it ends right after sending: nothing records
    return fail(std::move(**message));
  }
  // No answer in time, or the thread died before it could give one. It is let go; with the
  // stop sender gone it finishes by itself once its set-up returns.
  return fail("오디오 장치가 응답하지 않습니다");
}

Warnings stop_capture(CaptureHandle handle) {
  handle.stop.send(Stop{});
  auto thread = std::move(handle.thread);
  handle.thread.reset();
  if (!thread) return {};
  return thread->join().value_or(Warnings{});
}

}  // namespace talvenix::capture
