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
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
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

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Both streams and both writers for one minute (48 kHz stereo speakers, 48 kHz mono
// microphone), measured as the CPU time of this whole process over the wall time.
void BM_CaptureOneMinute(benchmark::State& state) {
  const fs::path home = temp_folder();
  ::setenv("HOME", home.c_str(), 1);
  auto server = test::SoundServer::start();
  if (!server) {
    state.SkipWithError(server.error().full().c_str());
    return;
  }
  double share = 0.0;
  for (auto _ : state) {
    auto handle = capture::start_capture(
        home / "meeting", platform::pulse::make_host({.server = (*server)->address()}));
    if (!handle) {
      state.SkipWithError(handle.error().full().c_str());
      break;
    }
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    auto warnings = capture::stop_capture(std::move(*handle));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    share = (process_cpu_seconds() - cpu0) / wall;
    if (!warnings.empty()) state.SkipWithError(warnings.front().c_str());
  }
  state.counters["cpu_percent_of_core"] = share * 100.0;
  fs::remove_all(home);
}
BENCHMARK(BM_CaptureOneMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
