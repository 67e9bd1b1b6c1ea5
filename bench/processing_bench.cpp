// A one-hour meeting (two 16 kHz recordings of 115 MB each), each figure beside its reference:
//   BM_PreUpload            what a run does before and while it sends: cut both recordings into
//                           pieces side by side (the run's own cut_meeting), then make the bodies
//                           of each chunk of four through their body sources, one after another
//                           on this thread, read in 64 KiB blocks as curl reads them.
//   BM_PreUploadReference   the same bodies built by the plainest code: each window read once
//                           into one reused buffer, its loudness summed, kept windows encoded
//                           into one reused body (the program reads each window once to
//                           cut it and each kept one again to send it; this reads it once).
//   BM_ProcessMeeting       process_meeting from its start to the final "done", against a
//                           backend in its own process that answers at once and discards bodies.
//   BM_PostReference        plain libcurl posting the same bodies (built beforehand) to the
//                           same backend, four at a time: four senders, one connection each,
//                           each taking the next body as soon as its last one is answered.
// Peak memory is the growth of the resident set's high-water mark over the resident set before
// the work, reported against the bytes of the two WAV files, for every figure: the CSV output
// needs the same counters on every row. On a shared machine, run with
// --benchmark_enable_random_interleaving=true, so that a figure and its reference take their
// repetitions turn about and meet the same load.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/event_sink.hpp"
#include "processing/pieces.hpp"
#include "processing/processing.hpp"
#include "processing/wav_fixture.hpp"
#include "store/meta.hpp"

namespace {

using namespace talvenix;
namespace fs = std::filesystem;

constexpr std::uint64_t kSamples = 3600ull * 16000;  // one hour
constexpr std::size_t kChunk = 4;

// Each figure is reported as the min and median (and mean) of seven runs of one iteration.
double min_of(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(7)
      ->ComputeStatistics("min", min_of)
      ->ReportAggregatesOnly(true);
}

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
  out << test::wav_header(static_cast<std::uint32_t>(kSamples));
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

void report_memory(benchmark::State& state, long peak_kb) {
  double peak = static_cast<double>(peak_kb) * 1024.0;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_per_wav_byte"] = peak / static_cast<double>(meeting().wav_bytes);
}

std::vector<processing::PieceView> cut_meeting() {
  return processing::cut_meeting(meeting().folder);
}

void BM_PreUpload(benchmark::State& state) {
  meeting();
  long worst = 0;
  for (auto _ : state) {
    long base = status_kb("VmRSS:");
    reset_peak();
    auto pieces = cut_meeting();
    std::vector<char> upload(64 * 1024);  // curl's upload buffer
    for (std::size_t first = 0; first < pieces.size(); first += kChunk) {
      std::vector<std::shared_ptr<net::BodySource>> chunk;
      for (std::size_t i = first; i < std::min(first + kChunk, pieces.size()); ++i)
        chunk.push_back(pieces[i].body_source());
      for (auto& body : chunk) {
        if (!body->start()) state.SkipWithError("unreadable piece");
        for (std::uint64_t left = body->size(); left > 0;) {
          auto got =
              body->read(std::span(upload.data(), std::min<std::uint64_t>(left, upload.size())));
          if (!got || *got == 0) {
            state.SkipWithError("unreadable piece");
            break;
          }
          benchmark::DoNotOptimize(upload.data());
          left -= *got;
        }
      }
    }
    worst = std::max(worst, status_kb("VmHWM:") - base);
  }
  report_memory(state, worst);
}
BENCHMARK(BM_PreUpload)->Apply(repeated);

void BM_PreUploadReference(benchmark::State& state) {
  auto& m = meeting();
  long worst = 0;
  for (auto _ : state) {
    long base = status_kb("VmRSS:");
    reset_peak();
    std::string image;
    std::string body;
    std::size_t kept = 0;
    for (const char* name : {"mic.wav", "system.wav"}) {
      int fd = ::open((m.folder / name).c_str(), O_RDONLY);
      for (std::uint64_t first = 0; first < kSamples; first += processing::kPieceSamples) {
        std::uint64_t n = std::min(processing::kPieceSamples, kSamples - first);
        image.resize_and_overwrite(44 + 2 * n, [&](char* out, std::size_t size) {
          std::string h = test::wav_header(static_cast<std::uint32_t>(n));
          std::memcpy(out, h.data(), 44);
          if (::pread(fd, out + 44, 2 * n, static_cast<off_t>(44 + 2 * first)) !=
              static_cast<ssize_t>(2 * n))
            std::abort();
          return size;
        });
        // Summed in integers, which is exact here and what the program does.
        std::int64_t sum = 0;
        const auto* s = reinterpret_cast<const std::int16_t*>(image.data() + 44);
        for (std::uint64_t i = 0; i < n; ++i)
          sum += std::int32_t{s[i]} * s[i];
        if (std::sqrt(double(sum) / double(n)) < processing::kMinPieceRms) continue;
        base64_encode_into(image, body);
        benchmark::DoNotOptimize(body.data());
        ++kept;
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(kept);
    worst = std::max(worst, status_kb("VmHWM:") - base);
  }
  report_memory(state, worst);
}
BENCHMARK(BM_PreUploadReference)->Apply(repeated);

// The discarding backend, started once for the whole program.
struct Backend {
  pid_t pid = -1;
  int to_child = -1;
  std::string url;
  Backend() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(BENCH_BACKEND, BENCH_BACKEND, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    char line[32] = {0};
    std::size_t got = 0;
    while (got < sizeof line - 1) {
      ssize_t n = ::read(out[0], line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      ++got;
    }
    ::close(out[0]);
    line[got] = '\0';
    if (std::atoi(line) <= 0) std::abort();
    url = std::string("http://127.0.0.1:") + line;
  }
  ~Backend() {
    ::close(to_child);  // the backend stops when its input closes
    ::waitpid(pid, nullptr, 0);
  }
};

Backend& backend() {
  static Backend b;
  return b;
}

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
  meeting();
  ::setenv("TALVENIX_BACKEND_URL", backend().url.c_str(), 1);
  store::Meta meta;
  meta.id = "bench";
  meta.title = "벤치";
  meta.started = "2026-11-10T09:30:00+09:00";
  meta.seconds = 3600;
  meta.status = "processing";
  long worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::write_meta(meta);
    long base = status_kb("VmRSS:");
    reset_peak();
    state.ResumeTiming();
    DoneSink sink;
    processing::process_meeting(sink, "bench");
    if (!sink.done || sink.failed) state.SkipWithError("the run did not end with done");
    worst = std::max(worst, status_kb("VmHWM:") - base);
  }
  ::unsetenv("TALVENIX_BACKEND_URL");
  report_memory(state, worst);
}
BENCHMARK(BM_ProcessMeeting)->Apply(repeated)->UseRealTime();

std::size_t ignore_reply(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

void BM_PostReference(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (const auto& piece : cut_meeting()) {
    bodies.emplace_back();
    if (!piece.body_into(bodies.back())) std::abort();
  }
  std::string url = backend().url + "/transcribe?lang=ko&prompt=";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<CURL*> senders;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
  headers = curl_slist_append(headers, "Expect:");
  for (std::size_t i = 0; i < kChunk; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ignore_reply);
    senders.push_back(h);
  }
  long worst = 0;
  for (auto _ : state) {
    long base = status_kb("VmRSS:");
    reset_peak();
    // Four senders, each taking the next body as soon as its last one is answered.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (CURL* h : senders)
      workers.emplace_back([&, h] {
        for (std::size_t i; (i = next.fetch_add(1)) < bodies.size();) {
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].data());
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bodies[i].size()));
          if (curl_easy_perform(h) != CURLE_OK) std::abort();
        }
      });
    for (auto& t : workers)
      t.join();
    worst = std::max(worst, status_kb("VmHWM:") - base);
  }
  for (CURL* h : senders)
    curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  report_memory(state, worst);
}
BENCHMARK(BM_PostReference)->Apply(repeated)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
