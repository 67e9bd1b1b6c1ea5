// The page polls `status` about ten times a second for as long as the window is open: one round
// through the dispatcher, the lock and the status text.
#include <benchmark/benchmark.h>

#include <string>

#include "shell/app.hpp"
#include "shell/state.hpp"

namespace {

using namespace talvenix;

class NullHost final : public shell::WindowHost {
 public:
  void emit(std::string_view, std::string_view) override {}
  void focus_main_window() override {}
  void restart() override {}
};

void BM_StatusCommand(benchmark::State& state) {
  NullHost host;
  auto app = shell::make_app(host);
  const json::Value args = json::Value::object();
  std::string answer;
  for (auto _ : state) {
    shell::dispatch_command(
        *app, "status", args,
        shell::CommandReply{[&](std::string json) { answer = std::move(json); },
                            [&](std::string text) { answer = std::move(text); }});
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_StatusCommand);

void BM_StatusText(benchmark::State& state) {
  shell::RecordingStatus status{.recording = true,
                                .seconds = 3599,
                                .mic = 0.33333334f,
                                .sys = 3.0517578e-5f,
                                .mic_ok = true,
                                .sys_ok = true};
  for (auto _ : state)
    benchmark::DoNotOptimize(shell::status_json(status));
}
BENCHMARK(BM_StatusText);

}  // namespace

BENCHMARK_MAIN();
