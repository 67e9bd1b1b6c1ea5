// The window's start-up: process start to the page's load-finished, and the memory (PSS) of the
// whole process tree once the page has loaded, under Xvfb. Argument 1 runs WebKit without its
// accelerated compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1). BM_AgainstBareWindow starts the
// program and a bare WebKitGTK window (bare_window.cpp) in turn and gives the ratios of their
// medians, and the same figures for a third window: the bare one with the page files the build
// embeds (written out and loaded from file://, so without the app's scheme, the bridge scripts or
// the commands), which tells the page's own cost from the program's. Every start, of each kind,
// gets a session bus of its own, as the program has one in a desktop session. The CPU counters
// (user + system time of the window's process and of its web process, at load-finished) see through
// the machine's noise better than the clock.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "config/app_context.hpp"
#include "config/window_driver.hpp"

namespace {

using talvenix::test::Child;
using talvenix::test::SessionBus;
using talvenix::test::TempHome;
using talvenix::test::VirtualDisplay;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The process and all its descendants.
std::set<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(proc);
  }
  std::set<pid_t> tree{root};
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it)
      if (tree.insert(it->second).second) todo.push_back(it->second);
  }
  return tree;
}

// User + system CPU time of one process, in milliseconds, and its command name.
std::pair<std::string, double> process_cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {"", 0};
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {"", 0};
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 0; i < 11 && rest >> field; ++i) {
  }
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return {line.substr(open + 1, close - open - 1),
          (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

double tree_pss_mb(pid_t root) {
  double kb = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        kb += value;
        break;
      }
      rollup.ignore(4096, '\n');
    }
  }
  return kb / 1024.0;
}

struct Run {
  double seconds = 0;
  double pss_mb = 0;
  double window_cpu_ms = 0;  // the process started, at load-finished
  double web_cpu_ms = 0;     // its web processes, at load-finished
};

Run start_once(const TempHome& home, const VirtualDisplay& display, bool no_compositing,
               const char* executable = TALVENIX_PROGRAM, const std::string& page_uri = {}) {
  const std::string load_file = (home.root() / "load-finished").string();
  std::filesystem::remove(load_file);
  auto env = home.environment();
  env["DISPLAY"] = display.name();
  env["GTK_A11Y"] = "none";
  env["WEBKIT_A11Y_BUS_ADDRESS"] = "";
  env["NO_AT_BRIDGE"] = "1";
  env["TALVENIX_BACKEND_URL"] =
      "http://127.0.0.1:9";  // discard port: the update check fails at once
  env["TALVENIX_BENCH_LOAD_FILE"] = load_file;
  if (no_compositing) env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  if (!page_uri.empty()) env["TALVENIX_BENCH_PAGE_URI"] = page_uri;

  const std::filesystem::path bus_folder = home.root() / "bus";
  std::filesystem::remove_all(bus_folder);
  std::filesystem::create_directories(bus_folder);
  SessionBus bus(bus_folder.string());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();

  const long long started = monotonic_ns();
  Child program({executable}, env, (home.root() / "program.log").string());
  long long loaded = 0;
  for (int i = 0; i < 3000 && !loaded; ++i) {
    std::ifstream in(load_file);
    if (!(in >> loaded)) {
      loaded = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  Run run;
  if (!loaded) return run;
  run.seconds = static_cast<double>(loaded - started) / 1e9;
  for (pid_t pid : process_tree(program.pid())) {
    auto [name, ms] = process_cpu_ms(pid);
    if (pid == program.pid())
      run.window_cpu_ms = ms;
    else if (name.starts_with("WebKitWebProces"))
      run.web_cpu_ms += ms;
  }
  // Let the page settle (first paint, the status polling) before measuring memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run.pss_mb = tree_pss_mb(program.pid());
  program.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return run;
}

void BM_StartToLoadFinished(benchmark::State& state) {
  const bool no_compositing = state.range(0) != 0;
  static TempHome home{TempHome::Use::children_only, "talvenix-window"};
  static VirtualDisplay display;
  start_once(home, display, no_compositing);  // warm the caches
  double pss = 0;
  int runs = 0;
  for (auto _ : state) {
    Run run = start_once(home, display, no_compositing);
    if (run.seconds <= 0) {
      state.SkipWithError("the page did not finish loading");
      break;
    }
    state.SetIterationTime(run.seconds);
    pss += run.pss_mb;
    ++runs;
  }
  if (runs) state.counters["pss_MB"] = pss / runs;
  state.SetLabel(no_compositing ? "WEBKIT_DISABLE_COMPOSITING_MODE=1" : "default compositing");
}
BENCHMARK(BM_StartToLoadFinished)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double min_of(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// The figures of one kind of window over the iterations.
struct Series {
  std::vector<double> seconds, pss_mb, window_cpu_ms, web_cpu_ms;
  void add(const Run& run) {
    seconds.push_back(run.seconds);
    pss_mb.push_back(run.pss_mb);
    window_cpu_ms.push_back(run.window_cpu_ms);
    web_cpu_ms.push_back(run.web_cpu_ms);
  }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_ms_min"] = min_of(seconds) * 1e3;
    state.counters[name + "_ms_median"] = median(seconds) * 1e3;
    state.counters[name + "_pss_MB"] = median(pss_mb);
    state.counters[name + "_window_cpu_ms"] = median(window_cpu_ms);
    state.counters[name + "_web_cpu_ms"] = median(web_cpu_ms);
  }
};

// The page files as the build embeds them, written into `folder`; the URI of its index.html, or
// empty when a file cannot be had.
std::string write_embedded_page(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  for (const auto& file : talvenix::config::embedded_page_files()) {
    auto text = talvenix::config::decompress(file);
    if (!text) return {};
    std::ofstream out(folder / std::filesystem::path(file.path).relative_path(), std::ios::binary);
    out << *text;
    if (!out) return {};
  }
  return "file://" + (folder / "index.html").string();
}

void BM_AgainstBareWindow(benchmark::State& state) {
  static TempHome home{TempHome::Use::children_only, "talvenix-window"};
  static VirtualDisplay display;
  const std::string own_page = write_embedded_page(home.root() / "page");
  if (own_page.empty()) {
    state.SkipWithError("the embedded page files cannot be written out");
    return;
  }
  start_once(home, display, false);  // warm the caches
  start_once(home, display, false, TALVENIX_BARE_WINDOW);
  start_once(home, display, false, TALVENIX_BARE_WINDOW, own_page);
  Series program, bare, bare_own_page;
  for (auto _ : state) {
    Run b = start_once(home, display, false, TALVENIX_BARE_WINDOW);
    Run p = start_once(home, display, false, TALVENIX_BARE_WINDOW, own_page);
    Run run = start_once(home, display, false);
    if (run.seconds <= 0 || b.seconds <= 0 || p.seconds <= 0) {
      state.SkipWithError("a page did not finish loading");
      break;
    }
    state.SetIterationTime(run.seconds);
    program.add(run);
    bare.add(b);
    bare_own_page.add(p);
  }
  if (program.seconds.empty()) return;
  program.report(state, "program");
  bare.report(state, "bare");
  bare_own_page.report(state, "page");
  state.counters["time_ratio"] = median(program.seconds) / median(bare.seconds);
  state.counters["pss_ratio"] = median(program.pss_mb) / median(bare.pss_mb);
  // The program against the bare window showing the same page: the program's own share.
  state.counters["time_ratio_same_page"] = median(program.seconds) / median(bare_own_page.seconds);
  state.counters["pss_ratio_same_page"] = median(program.pss_mb) / median(bare_own_page.pss_mb);
}
BENCHMARK(BM_AgainstBareWindow)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
