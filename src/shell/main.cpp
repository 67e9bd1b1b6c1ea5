// The program's entry: the self-test mode, or the start-up repair and then the window.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/tasks.hpp"
#include "base/text.hpp"
#include "shell/assembly.hpp"
#include "shell/entry.hpp"
#include "shell/state.hpp"
#include "store/log.hpp"

namespace {

// An exception that no task boundary caught, on the main thread or a thread outside the task
// layer: a fatal report instead of an abort.
[[noreturn]] void fatal_on_terminate() {
  std::string what = "unknown exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  } else {
    what = "std::terminate";
  }
  talvenix::shell::fatal(fmt::format("Talvenix: 처리되지 않은 예외로 멈춤: {}", what));
}

// A task that ended by an exception is logged; the program and any recording go on.
void log_task_failure(std::string_view what) {
  talvenix::store::append_log(fmt::format("작업 실패: {}", what));
  talvenix::tasks::report_to_standard_error(what);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvenix;
  std::set_terminate(&fatal_on_terminate);
  tasks::set_failure_reporter(&log_task_failure);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (!text::is_valid_utf8(arg))
      shell::fatal(
          fmt::format("Talvenix: 명령줄 인자 {}은(는) 올바른 유니코드 텍스트가 아닙니다", i));
    args.emplace_back(arg);
  }
  auto line = shell::read_command_line(args);
  if (line.self_test) return shell::run_self_test(line.seconds, line.token, std::cout);
  shell::repair_interrupted_meetings();
  int code = shell::run_application(argc, argv);
  // Detached tasks (a processing run, the update watcher) may still be running and use the
  // program's static objects: end without destroying them. A run cut short keeps its record
  // "processing" and is repaired at the next start. std::_Exit rather than std::quick_exit: no
  // quick-exit handlers are registered, and every C library declares it (mingw-w64's too).
  std::fflush(nullptr);
  std::_Exit(code);
}
