// A one-hour meeting (two 16 kHz recordings of 115 MB each):
//   BM_SplitAndEncode   split_into_pieces of both files plus the base64 body of every piece,
//                       all held at once (more than a run ever holds: it encodes four at a time).
//   BM_ProcessMeeting   process_meeting against a test backend that answers at once, from the
//                       start of the run to the final "done".
// Peak memory is the growth of the resident set's high-water mark over the resident set before
// the work, reported against the bytes of the two WAV files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "base/event_sink.hpp"
#include "processing/pieces.hpp"
#include "processing/processing.hpp"
#include "processing/transcription.hpp"
#include "store/meta.hpp"
#include "support/test_backend.hpp"

namespace {

using namespace talvenix;
namespace fs = std::filesystem;

constexpr std::uint64_t kSamples = 3600ull * 16000;  // one hour

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}
// Resets the high-water mark to the current resident set.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void write_recording(const fs::path& path, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  out << processing::wav_header(static_cast<std::uint32_t>(kSamples));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-3000, 3000);
  std::vector<std::int16_t> block(16000);
  for (std::uint64_t done = 0; done < kSamples; done += block.size()) {
    for (auto& s : block)
      s = static_cast<std::int16_t>(noise(rng));
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 2));
  }
}

struct Meeting {
  fs::path home;
  fs::path folder;
  std::uint64_t wav_bytes = 0;
  Meeting() {
    std::string tmpl = (fs::temp_directory_path() / "talvenix-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    home = tmpl;
    fs::create_directories(home / "config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    std::ofstream(home / "config" / "user-dirs.dirs")
        << "XDG_DOCUMENTS_DIR=\"" << (home / "Documents").string() << "\"\n";
    folder = home / "Documents" / "Talvenix" / "bench";
    fs::create_directories(folder);
    write_recording(folder / "mic.wav", 1);
    write_recording(folder / "system.wav", 2);
    wav_bytes = fs::file_size(folder / "mic.wav") + fs::file_size(folder / "system.wav");
  }
  ~Meeting() { fs::remove_all(home); }
};

Meeting& meeting() {
  static Meeting m;
  return m;
}

void report_memory(benchmark::State& state, long base_kb, long peak_kb) {
  double peak = static_cast<double>(peak_kb - base_kb) * 1024.0;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_per_wav_byte"] = peak / static_cast<double>(meeting().wav_bytes);
}

void BM_SplitAndEncode(benchmark::State& state) {
  auto& m = meeting();
  long worst = 0, base = 0;
  for (auto _ : state) {
    base = status_kb("VmRSS:");
    reset_peak();
    std::vector<processing::Piece> pieces;
    std::vector<std::string> bodies;
    for (auto source : {processing::Source::Mic, processing::Source::System})
      for (auto& p : processing::split_into_pieces(m.folder, source))
        pieces.push_back(std::move(p));
    for (const auto& p : pieces)
      bodies.push_back(processing::base64_encode(p.wav));
    benchmark::DoNotOptimize(bodies.data());
    worst = std::max(worst, status_kb("VmHWM:") - base);
  }
  report_memory(state, 0, worst);
}
BENCHMARK(BM_SplitAndEncode)->Unit(benchmark::kMillisecond)->Iterations(5);

// The cutting alone: what the run holds during the whole transcription stage.
void BM_SplitOnly(benchmark::State& state) {
  auto& m = meeting();
  long worst = 0;
  for (auto _ : state) {
    long base = status_kb("VmRSS:");
    reset_peak();
    std::size_t n = 0;
    for (auto source : {processing::Source::Mic, processing::Source::System})
      n += processing::split_into_pieces(m.folder, source).size();
    benchmark::DoNotOptimize(n);
    worst = std::max(worst, status_kb("VmHWM:") - base);
  }
  report_memory(state, 0, worst);
}
BENCHMARK(BM_SplitOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// For scale: writing the same number of bytes as BM_SplitAndEncode's peak into fresh memory.
// On virtual machines the first touch of a page can cost more than all the work above.
void BM_FreshMemoryBaseline(benchmark::State& state) {
  std::size_t bytes = static_cast<std::size_t>(2.335 * static_cast<double>(meeting().wav_bytes));
  for (auto _ : state) {
    std::unique_ptr<char[]> p(new char[bytes]);
    std::memset(p.get(), 1, bytes);
    benchmark::DoNotOptimize(p.get());
  }
}
BENCHMARK(BM_FreshMemoryBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);

class DoneSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    if (event == "meeting" && payload.find(R"("status":"done")") != std::string_view::npos)
      done = true;
    if (event == "meeting" && payload.find(R"("status":"error")") != std::string_view::npos)
      failed = true;
  }
  bool done = false;
  bool failed = false;
};

void BM_ProcessMeeting(benchmark::State& state) {
  meeting();  // the recordings, written once
  talvenix::test::TestBackend backend;
  ::setenv("TALVENIX_BACKEND_URL", backend.base_url().c_str(), 1);
  backend.script(
      "/transcribe",
      {talvenix::test::Reply(200, R"({"segments":[{"start":1,"end":2,"text":"안녕하세요"}]})")});
  backend.script("/summarize", {talvenix::test::Reply(200, R"({"markdown":"# 회의록"})")});
  store::Meta meta;
  meta.id = "bench";
  meta.title = "벤치";
  meta.started = "2026-11-10T09:30:00+09:00";
  meta.seconds = 3600;
  meta.status = "processing";
  for (auto _ : state) {
    state.PauseTiming();
    store::write_meta(meta);
    backend.clear_requests();
    state.ResumeTiming();
    DoneSink sink;
    processing::process_meeting(sink, "bench");
    if (!sink.done || sink.failed) state.SkipWithError("the run did not end with done");
  }
  ::unsetenv("TALVENIX_BACKEND_URL");
}
BENCHMARK(BM_ProcessMeeting)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
