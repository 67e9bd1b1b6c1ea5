// list_meetings over 1,000 meeting folders in a private temporary home, beside the references:
// plain reads of the same files in this process (the folder opened once, each file opened
// relative to it, fstat, read to the end), by one thread and by four, as many as the listing reads
// on.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"

namespace fs = std::filesystem;
using namespace talvenix;

namespace {

// The listing and its references are reported as the min and median (and mean) of seven runs.
// The listing reads on four threads, so the time is the clock's and CPU is the whole process's,
// not the calling thread's.
double min_of(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->Repetitions(7)
      ->ComputeStatistics("min", min_of)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
}

constexpr int kMeetings = 1000;

// Makes the home once for the whole program and removes it at exit.
class Home {
 public:
  Home() {
    std::string pattern = (fs::temp_directory_path() / "talvenix-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    fs::create_directories(dir_ / "config");
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    std::ofstream(dir_ / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    for (int i = 0; i < kMeetings; ++i) {
      store::Meta m;
      m.title = fmt::format("주간 회의 {}", i);
      m.id = fmt::format("2026-{:02}-{:02} {:02}{:02} {}", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                         m.title);
      m.started = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:03.{:03}+09:00", 1 + i % 12, 1 + i % 28,
                              i % 24, i % 60, i);
      m.seconds = 1800 + static_cast<std::uint64_t>(i);
      m.status = "done";
      if (i % 10 == 0) m.warnings = {"시스템 소리가 들어오지 않았습니다"};
      store::write_meta(m);
    }
  }
  ~Home() { fs::remove_all(dir_); }
  fs::path root() const { return store::data_root(); }

 private:
  fs::path dir_;
};

Home& home() {
  static Home h;
  return h;
}

void BM_ListMeetings(benchmark::State& state) {
  home();
  for (auto _ : state) {
    auto list = store::list_meetings();
    if (list.size() != kMeetings) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}
BENCHMARK(BM_ListMeetings)->Apply(repeated);

// The references: the same files read whole in this process, as a plain reader does: the
// folder opened once, its names listed, each meta.json opened relative to it.
std::vector<std::string> folder_names(int dir) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(dir));
  if (!listing) std::abort();
  while (const dirent* e = ::readdir(listing))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  ::closedir(listing);
  return names;
}

std::size_t read_plainly(int dir, const std::string& folder) {
  const std::string relative = folder + "/meta.json";
  int fd = ::openat(dir, relative.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out.size();
}

void BM_ReadSameFilesOnly(benchmark::State& state) {
  fs::path root = home().root();
  for (auto _ : state) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t bytes = 0;
    for (const auto& name : folder_names(dir))
      bytes += read_plainly(dir, name);
    ::close(dir);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}
BENCHMARK(BM_ReadSameFilesOnly)->Apply(repeated);

// The same files split among four threads, each reading every fourth one.
void BM_ReadSameFilesOnFourThreads(benchmark::State& state) {
  fs::path root = home().root();
  constexpr std::size_t kThreads = 4;
  for (auto _ : state) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::vector<std::string> names = folder_names(dir);
    std::array<std::size_t, kThreads> bytes{};
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < kThreads; ++t)
      readers.emplace_back([&, t] {
        std::size_t n = 0;
        for (std::size_t i = t; i < names.size(); i += kThreads)
          n += read_plainly(dir, names[i]);
        bytes[t] = n;
      });
    for (auto& r : readers)
      r.join();
    ::close(dir);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}
BENCHMARK(BM_ReadSameFilesOnFourThreads)->Apply(repeated);

void BM_ParseOneRecord(benchmark::State& state) {
  fs::path root = home().root();
  std::string text = files::read_file(fs::directory_iterator(root)->path() / "meta.json").value();
  for (auto _ : state)
    benchmark::DoNotOptimize(store::parse_meta(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseOneRecord);

// One object with many distinct keys (a hostile or broken reply): must stay linear.
void BM_ParseManyKeys(benchmark::State& state) {
  std::string text =
      "{\"id\":\"i\",\"title\":\"t\",\"started\":\"s\",\"seconds\":0,\"status\":\"x\"";
  for (int i = 0; i < state.range(0); ++i)
    text += fmt::format(",\"k{}\":{}", i, i);
  text += "}";
  for (auto _ : state)
    benchmark::DoNotOptimize(store::parse_meta(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseManyKeys)->Range(1 << 10, 1 << 16)->Complexity()->Unit(benchmark::kMillisecond);

// Nested brackets and nested two-member objects in an unknown key: the time grows with the size.
void BM_ParseNested(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  std::string text = "{\"x\":";
  for (std::size_t i = 0; i < depth; ++i)
    text += "{\"a\":[";
  for (std::size_t i = 0; i < depth; ++i)
    text += "],\"b\":0}";
  text += ",\"id\":\"i\",\"title\":\"t\",\"started\":\"s\",\"seconds\":0,\"status\":\"x\"}";
  for (auto _ : state)
    benchmark::DoNotOptimize(store::parse_meta(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseNested)
    ->RangeMultiplier(4)
    ->Range(1 << 12, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
