// A recording process for the tests of what an interrupted or a second copy of the program meets.
//
//   talvenix-record-until-killed <meeting id>
//     Records one meeting as the program does while it runs (the record says "recording", then
//     the capture writes mic.wav and system.wav into the meeting's folder), prints "started <ns>",
//     then "sounding <ns>" once both deliver sound, and waits to be killed.
//
//   talvenix-record-until-killed --as-program <title>
//     A copy of the program, through its commands: on the line "go" on standard input it calls
//     start_recording with the title and prints "started <id>" (or "refused <text>"); on "stop"
//     it calls stop_recording, prints "stopped <record>", waits for the processing run and ends.
//     Every event is printed as "event <name> <payload>".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "capture/capture.hpp"
#include "shell/app.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"
#include "support/meeting_record.hpp"

namespace {

using namespace talvenix;

// The steady clock, which the test that kills this process reads too.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << '\n' << std::flush;
}

class PrintingHost final : public shell::WindowHost {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    say("event " + std::string(event) + " " + std::string(payload));
  }
  void focus_main_window() override {}
  void restart() override {}
};

// The command's answer: (resolved, text).
std::pair<bool, std::string> call(shell::App& app, std::string_view name, json::Value args) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  shell::CommandReply reply{[promise](std::string json) {
                              promise->set_value({true, json});
                            },
                            [promise](std::string text) {
                              promise->set_value({false, text});
                            }};
  shell::dispatch_command(app, name, args, std::move(reply));
  return future.get();
}

int as_program(const std::string& title) {
  PrintingHost host;
  auto app = shell::make_app(host);
  std::string line;
  if (!std::getline(std::cin, line) || line != "go") return 2;
  json::Value args = json::Value::object();
  args["title"] = title;
  auto [started, text] = call(*app, "start_recording", args);
  if (!started) {
    say("refused " + text);
    return 1;
  }
  say("started " + json::Value::parse(text)["id"].get<std::string>());
  if (!std::getline(std::cin, line) || line != "stop") return 2;
  auto [stopped, record] = call(*app, "stop_recording", json::Value::object());
  say((stopped ? "stopped " : "refused ") + record);
  shell::wait_for_tasks(*app);
  say("processed");
  // As the program itself ends: without waiting for what its tasks still hold, so that a
  // sanitizer build's leak check does not count those as leaks.
  std::fflush(stdout);
  std::_Exit(0);
}

int until_killed(const std::string& id) {
  // The record first, as the program writes it.
  if (auto written = store::write_meta(test::meeting_record(id, "recording")); !written) {
    std::fprintf(stderr, "record: %s\n", written.error().full().c_str());
    return 1;
  }
  auto handle = capture::start_capture(store::meeting_dir(id));
  if (!handle) {
    std::fprintf(stderr, "start: %s\n", handle.error().full().c_str());
    return 1;
  }
  // The recordings' time starts here; a source that starts late is led in with silence.
  std::printf("started %lld\n", now_ns());
  std::fflush(stdout);
  // "sounding" once both sources deliver: an idle source may send its first block a while after
  // its stream is up, and a kill before that has nothing on disk to keep.
  for (int i = 0; i < 1500; ++i) {
    if (handle->levels->written[0].load() > 0 && handle->levels->written[1].load() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("sounding %lld\n", now_ns());
  std::fflush(stdout);
  for (;;)
    ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--as-program") return as_program(argv[2]);
  if (argc == 2) return until_killed(argv[1]);
  std::fprintf(stderr, "usage: %s <meeting id> | --as-program <title>\n", argv[0]);
  return 2;
}
