// Inside the shell library: the App and the command bodies the dispatcher calls.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/tasks.hpp"
#include "platform/opener.hpp"
#include "shell/app.hpp"
#include "shell/state.hpp"
#include "update/updater.hpp"

namespace talvenix::shell {

// The meetings that this run of the program is processing. A meeting gets one run at a time:
// a second one would send every request twice and write the same files from two threads.
class RunningMeetings {
 public:
  // False when `id` is being processed already.
  bool claim(const std::string& id);
  void release(const std::string& id);

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

// The records of meetings whose meta.json this copy could not write (a full disk): the record as
// the program holds it, which the list and the detail show instead of the stale file, until a
// later write of that meeting's record succeeds. A record stays held only while meta.json is
// still what it was when its write failed: another writer's newer record counts over it.
class HeldRecords {
 public:
  // Writes `meta`; where that fails, holds it. The write's outcome.
  Result<void> write(const store::Meta& meta);
  // After another writer wrote or tried to write `meta` (a run's set_stage, a rename): holds it
  // unless meta.json has it now.
  void note_write(const store::Meta& meta);
  // The record held for `id`, while meta.json is still the one it was held over.
  std::optional<store::Meta> find(const std::string& id);
  // Puts the held records in place of the listed ones of the same ids.
  void overlay(std::vector<store::Meta>& listed);

 private:
  struct Held {
    store::Meta record;
    std::optional<store::Meta> on_disk;  // meta.json when the write failed
  };
  void hold(const store::Meta& meta);
  // Whether `held` still counts over what meta.json holds (`on_disk`, as read now).
  static bool counts(const Held& held, const std::optional<store::Meta>& on_disk);

  std::mutex mutex_;
  std::map<std::string, Held> records_;
};

struct Core {
  Core(WindowHost& h, AppOptions o)
      : host(h), options(std::move(o)), opener(platform::system_opener()) {}
  WindowHost& host;
  AppOptions options;
  std::unique_ptr<platform::Opener> opener;
  AppState state;
  tasks::TaskGroup task_group;  // the App's work; wait_for_tasks() stops and waits for it
  RunningMeetings processing;
  HeldRecords records;
  std::atomic<bool> installing{false};  // an install (the command or the page's updater) runs
};

}  // namespace talvenix::shell

// The handle the window layer holds. Tasks share the core, so it outlives a destroyed handle.
class talvenix::shell::App {
 public:
  explicit App(std::shared_ptr<Core> c) : core(std::move(c)) {}
  std::shared_ptr<Core> core;
};

namespace talvenix::shell {

// A command's outcome: JSON text, or a rejection text.
using Answer = Result<std::string>;
// Sends the outcome: the JSON text, or the error's outermost text as the rejection.
void answer(CommandReply& reply, Answer a);

// The recording commands.
Answer start_recording(Core& core, const std::string& title);
Answer stop_recording(const std::shared_ptr<Core>& core);
std::string status(Core& core);
// Starts a processing run of `id` unless one runs already (then false, and nothing starts).
bool spawn_processing(const std::shared_ptr<Core>& core, const std::string& id);

// The answer of `read_meeting`: the record and the texts of its minutes and transcript (nullopt
// for a file that is missing, unreadable or not UTF-8).
struct MeetingDetail {
  store::Meta meta;
  std::optional<std::string> summary;
  std::optional<std::string> transcript;
};
// {"meta":{…},"summary":…,"transcript":…}
std::string meeting_detail_json(const MeetingDetail& detail);

// The meeting, account and glossary commands.
Answer list_meetings(Core& core);
Answer read_meeting(Core& core, const std::string& id);
Answer rename_meeting(Core& core, const std::string& id, const std::string& title);
Answer reprocess(const std::shared_ptr<Core>& core, const std::string& id);
Answer reveal(Core& core, const std::string& id);
Answer get_glossary();
Answer set_glossary(const std::string& glossary);
Answer logout();

// The two account commands, run as tasks; nullopt when the operation stops without a reply
// (no HTTP client could be built).
std::optional<Answer> login_command(Core& core);
std::optional<Answer> get_account_command();

// Updates.
// The updater with the App's settings: the one place they are put together, for the update
// watcher, install_update and the page's updater built-ins.
Result<updater::Updater> set_up_updater(const Core& core);
void update_watcher(const std::shared_ptr<Core>& core);
// nullopt when no reply is due (the program restarts).
std::optional<Answer> install_update(Core& core);
// Why an install may not start now.
struct InstallRefusal {
  enum class Kind {
    state_lock_poisoned,  // the task ends without a reply
    recording,
    already_installing,
  };
  Kind kind;
  std::string text;
};
std::optional<InstallRefusal> begin_install(Core& core);
void end_install(Core& core);

// One command of the program: its name, the string arguments it needs (read in this order before
// the body runs; the first missing or non-string one rejects the request), where it runs, and its
// body. A task command moves the request into one of the App's tasks, which answers: it may wait
// on the network. The body's nullopt means no reply is due.
struct CommandEntry {
  enum class Runs { main_loop, task };
  using Args = std::vector<std::string>;
  using Body = std::optional<Answer> (*)(const std::shared_ptr<Core>& core, const Args& args);
  std::string_view name;
  std::array<const char*, 2> keys;  // unused places are null
  Runs runs;
  Body run;
};
// The table dispatch_command runs from.
std::span<const CommandEntry> command_table();

}  // namespace talvenix::shell
