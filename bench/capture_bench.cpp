// capture_bench: how fast the writer turns 48 kHz stereo float blocks into the 16 kHz file
// (target: one hour of input in at most 0.55 s of the writer thread's CPU), beside its
// reference in the same run, a plain write of the same bytes through an 8 KB buffer with fsync;
// the converter alone beside the frame-by-frame converter it replaced for whole multiples of
// 16 kHz; and the CPU a one-minute capture on a real sound server costs (target: at most 0.5 %
// of one core). Run: capture_bench [--benchmark_filter='Writer|Converter|Plain'] (the capture
// takes a minute); the figure to compare is cpu_s_per_hour.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture/reference_converter.hpp"
#include "capture/writer.hpp"
#include "platform/linux/pulse_device.hpp"
#include "support/sound_server.hpp"

namespace {

using namespace talvenix;
namespace fs = std::filesystem;

constexpr std::size_t kBlockSamples = 960;  // 10 ms of 48 kHz stereo
constexpr std::size_t kBlocks = 6000;       // one minute of input per iteration
constexpr double kInputSeconds = kBlocks * 0.01;

fs::path temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "talvenix-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

capture::Block speech_like_block(std::size_t k) {
  capture::Block b(kBlockSamples);
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = 0.3f * std::sin(0.01f * static_cast<float>(k * kBlockSamples + i));
  return b;
}

void report(benchmark::State& state) {
  const double frames = static_cast<double>(state.iterations()) * kBlocks * kBlockSamples / 2;
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  // Seconds of input per second of CPU, and the CPU one hour of input needs.
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kInputSeconds, benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_hour"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kInputSeconds / 3600.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WriterConvertAndWrite(benchmark::State& state) {
  const fs::path dir = temp_folder();
  std::vector<capture::Block> input;
  for (std::size_t k = 0; k < kBlocks; ++k)
    input.push_back(speech_like_block(k));
  auto levels = std::make_shared<capture::Levels>();
  for (auto _ : state) {
    state.PauseTiming();
    // The writer never replaces a recording: each iteration writes a new one.
    fs::remove(dir / "system.wav");
    auto [tx, rx] = capture::make_channel<capture::Block>();
    for (const auto& b : input)
      tx.send(b);
    tx.reset();
    state.ResumeTiming();
    auto r = capture::write_wav(std::move(rx), dir / "system.wav", levels, capture::Source::System,
                                2, 48000);
    if (!r) {
      state.SkipWithError(r.error().full().c_str());
      break;
    }
  }
  report(state);
  fs::remove_all(dir);
}
BENCHMARK(BM_WriterConvertAndWrite)->Unit(benchmark::kMillisecond);

// The conversion alone, without the channel and the file.
void BM_ConverterOnly(benchmark::State& state) {
  std::vector<capture::Block> input;
  for (std::size_t k = 0; k < kBlocks; ++k)
    input.push_back(speech_like_block(k));
  for (auto _ : state) {
    capture::Converter converter(2, 48000);
    for (const auto& b : input)
      benchmark::DoNotOptimize(converter.push(b).data());
  }
  report(state);
}
BENCHMARK(BM_ConverterOnly)->Unit(benchmark::kMillisecond);

// The frame-by-frame converter that every rate used before whole groups were summed.
void BM_ReferenceConverterOnly(benchmark::State& state) {
  std::vector<capture::Block> input;
  for (std::size_t k = 0; k < kBlocks; ++k)
    input.push_back(speech_like_block(k));
  for (auto _ : state) {
    test::ReferenceConverter converter(2, 48000);
    for (const auto& b : input)
      benchmark::DoNotOptimize(converter.push(b).data());
  }
  report(state);
}
BENCHMARK(BM_ReferenceConverterOnly)->Unit(benchmark::kMillisecond);

// The same input bytes written as they are, through a buffer of the same size, and synced.
void BM_PlainCopy(benchmark::State& state) {
  const fs::path dir = temp_folder();
  std::vector<capture::Block> input;
  for (std::size_t k = 0; k < kBlocks; ++k)
    input.push_back(speech_like_block(k));
  std::vector<std::uint8_t> buffer;
  buffer.reserve(capture::kWriteBufferBytes);
  for (auto _ : state) {
    int fd = ::open((dir / "copy.raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const auto& b : input) {
      auto* bytes = reinterpret_cast<const std::uint8_t*>(b.data());
      std::size_t n = b.size() * sizeof(float);
      while (n > 0) {
        std::size_t take = std::min(n, capture::kWriteBufferBytes - buffer.size());
        buffer.insert(buffer.end(), bytes, bytes + take);
        bytes += take;
        n -= take;
        if (buffer.size() == capture::kWriteBufferBytes) {
          benchmark::DoNotOptimize(::write(fd, buffer.data(), buffer.size()));
          buffer.clear();
        }
      }
    }
    benchmark::DoNotOptimize(::write(fd, buffer.data(), buffer.size()));
    buffer.clear();
    ::fsync(fd);
    ::close(fd);
  }
  report(state);
  fs::remove_all(dir);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

// CPU seconds (user and system) of a process, or of one of its threads, from /proc.
double cpu_seconds(const fs::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The times the threads of `pid` whose names start with one of `names` (all threads when empty)
// went to sleep and were woken (voluntary context switches; being preempted on a busy machine
// is not a wake-up).
double wake_ups(pid_t pid, const std::vector<std::string>& names = {}) {
  double total = 0;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    std::string name;
    double switches = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:"))
        switches += std::stod(line.substr(line.find(':') + 1));
    }
    bool counted = names.empty();
    for (const auto& n : names)
      counted = counted || name.starts_with(n);
    if (counted) total += switches;
  }
  return total;
}

double server_cpu(const test::SoundServer& server) {
  double total = 0;
  for (pid_t pid : server.pids())
    total += cpu_seconds(fs::path("/proc") / std::to_string(pid) / "stat");
  return total;
}

// "float32le 2ch 48000Hz" of a source, from pactl.
struct Spec {
  std::string format, channels, rate;
};
Spec source_spec(const test::SoundServer& server, const std::string& name) {
  auto list = server.pactl({"list", "short", "sources"});
  std::istringstream in(list ? *list : "");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string index, source, driver, format, channels, rate;
    f >> index >> source >> driver >> format >> channels >> rate;
    if (source == name)
      return {format, channels.substr(0, channels.find("ch")), rate.substr(0, rate.find("Hz"))};
  }
  return {"s16le", "2", "48000"};
}

constexpr auto kCaptureSeconds = std::chrono::seconds(60);

// Both streams and both writers for one minute (48 kHz stereo speakers, 48 kHz microphone), and
// then, in the same run on the same server, two `pacat --record` clients at the same fragment
// size (50 ms) and sample specs for one minute: the CPU of the capture (this process) and of the
// server, and the wake-ups per second of the capture's threads, each against the two clients'.
// Targets: every ratio at most 1.0.
void BM_CaptureOneMinute(benchmark::State& state) {
  const fs::path home = temp_folder();
  ::setenv("HOME", home.c_str(), 1);
  auto server = test::SoundServer::start();
  if (!server) {
    state.SkipWithError(server.error().full().c_str());
    return;
  }
  const pid_t self = ::getpid();
  const std::vector<std::string> ours = {"talvenix-pulse", "talvenix-write", "talvenix-captur"};
  double cpu = 0, server_share = 0, wakes = 0, event_wakes = 0;
  for (auto _ : state) {
    auto handle = capture::start_capture(
        home / "meeting", platform::pulse::make_host({.server = (*server)->address()}));
    if (!handle) {
      state.SkipWithError(handle.error().full().c_str());
      break;
    }
    const double cpu0 = cpu_seconds("/proc/self/stat");
    const double server0 = server_cpu(**server);
    const double wakes0 = wake_ups(self, ours);
    const double event0 = wake_ups(self, {"talvenix-pulse"});
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kCaptureSeconds);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = (cpu_seconds("/proc/self/stat") - cpu0) / wall;
    server_share = (server_cpu(**server) - server0) / wall;
    wakes = (wake_ups(self, ours) - wakes0) / wall;
    event_wakes = (wake_ups(self, {"talvenix-pulse"}) - event0) / wall;
    auto warnings = capture::stop_capture(std::move(*handle));
    if (!warnings.empty()) state.SkipWithError(warnings.front().c_str());
  }
  // The reference: the same two sources, each recorded by a plain client.
  std::vector<test::Playback> clients;
  for (const std::string source : {"speakers.monitor", "mic"}) {
    const auto spec = source_spec(**server, source);
    auto client = test::start_program(
        {"pacat", "--record", "--latency-msec=50", "-d", source, "--format=" + spec.format,
         "--channels=" + spec.channels, "--rate=" + spec.rate},
        (*server)->environment());
    if (!client) {
      state.SkipWithError(client.error().full().c_str());
      return;
    }
    clients.push_back(std::move(*client));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // both connected and recording
  auto clients_cpu = [&] {
    double total = 0;
    for (auto& c : clients)
      total += cpu_seconds(fs::path("/proc") / std::to_string(c.pid()) / "stat");
    return total;
  };
  auto clients_wakes = [&] {
    double total = 0;
    for (auto& c : clients)
      total += wake_ups(c.pid());
    return total;
  };
  const double ref_cpu0 = clients_cpu();
  const double ref_server0 = server_cpu(**server);
  const double ref_wakes0 = clients_wakes();
  const auto r0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kCaptureSeconds);
  const double ref_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
  const double ref_cpu = (clients_cpu() - ref_cpu0) / ref_wall;
  const double ref_server = (server_cpu(**server) - ref_server0) / ref_wall;
  const double ref_wakes = (clients_wakes() - ref_wakes0) / ref_wall;
  clients.clear();

  state.counters["cpu_percent_of_core"] = cpu * 100.0;
  state.counters["pacat_cpu_percent"] = ref_cpu * 100.0;
  state.counters["cpu_vs_pacat"] = ref_cpu > 0 ? cpu / ref_cpu : 0.0;
  state.counters["server_vs_pacat"] = ref_server > 0 ? server_share / ref_server : 0.0;
  state.counters["wakeups_per_s"] = wakes;
  state.counters["event_thread_wakeups_per_s"] = event_wakes;
  state.counters["pacat_wakeups_per_s"] = ref_wakes;
  state.counters["wakeups_vs_pacat"] = ref_wakes > 0 ? wakes / ref_wakes : 0.0;
  fs::remove_all(home);
}
BENCHMARK(BM_CaptureOneMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
