// The update watcher and install_update.
#include <fmt/format.h>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "shell/core.hpp"
#include "store/log.hpp"

namespace talvenix::shell {

namespace {

// Whether a recording runs; nullopt when the lock is poisoned (the task then ends).
std::optional<bool> recording_now(Core& core) {
  // A lock that fails means the state is poisoned and gives nullopt, kept apart from false, so
  // each caller can end its task instead of reading it as "not recording". A slot that holds a
  // value means a recording runs.
  auto guard = core.state.lock();
  if (!guard) return std::nullopt;
  return guard->slot().has_value();
}

// Why an update cannot be installed here, for the log and for the page. An install from the
// package is the package manager's to update; elsewhere the program's folder must be writable.
std::string obstacle_text(const updater::InstallObstacle& obstacle) {
  if (obstacle.kind == updater::InstallObstacle::Kind::package_managed)
    return fmt::format("패키지로 설치된 프로그램은 패키지 관리자로 업데이트하세요 ({} 패키지의 {})",
                       obstacle.detail, text::utf8_of(obstacle.path));
  return fmt::format("프로그램 폴더에 쓸 수 없어 설치할 수 없음 ({}: {})",
                     text::utf8_of(obstacle.path), obstacle.detail);
}

}  // namespace

// Builds a new Updater from the core's options on every call, so the watcher and install_update
// each check with their own updater.
Result<updater::Updater> set_up_updater(const Core& core) {
  return updater::Updater::create(updater::Config{
      .endpoint = core.options.update_endpoint,
      .pubkey = core.options.update_pubkey,
      .allow_plain_http = core.options.allow_plain_http,
      .executable = core.options.executable,
      .user_agent = build::user_agent(),
      .package_records = core.options.package_records,
  });
}

// Returns true to keep watching and false to end the watcher. False comes only from a poisoned
// state lock or from a restart after an install. Every failure is logged and returns true, so the
// next interval tries again.
static bool check(const std::shared_ptr<Core>& core, bool first) {
  auto up = set_up_updater(*core);
  if (!up) {
    store::append_log(fmt::format("업데이트 준비 실패: {}", up.error().outer()));
    return true;
  }
  auto found = up->check(build::version());
  if (!found) {
    store::append_log(fmt::format("업데이트 확인 실패: {}", found.error().outer()));
    return true;
  }
  // The outer result failing means the check failed; an empty inner value means no newer version
  // exists.
  if (!*found) {
    store::append_log(fmt::format("최신 판 {}", build::version()));
    return true;
  }
  const auto& update = **found;
  store::append_log(fmt::format("새 판 {} 발견", update.version));
  auto recording = recording_now(*core);
  if (!recording) return false;
  // Installs on its own only at the first check, and only while nothing records. In every other
  // case the page gets an "update" event and the user installs through install_update. For
  // example, a later check while idle still only announces.
  if (!*recording && first) {
    // Found out before anything is downloaded; one line, no announcement, as for a failure.
    if (auto obstacle = up->install_obstacle()) {
      store::append_log(fmt::format("설치 안 함: {}", obstacle_text(*obstacle)));
      return true;
    }
    auto package = up->download(update);
    // A failed download is folded into the same result as the install, so one log line covers
    // both.
    Result<void> installed = package ? up->install(update, *package) : fail(package.error());
    if (!installed) {
      store::append_log(fmt::format("설치 실패: {}", installed.error().outer()));
      return true;
    }
    store::append_log(fmt::format("{} 설치 완료, 다시 켬", update.version));
    // Returning false after the restart ends the watcher, so no further check starts.
    core->host.restart();
    return false;
  }
  core->host.emit("update", json::quote(update.version));
  return true;
}

void check_for_update(App& app, bool first) {
  check(app.core, first);
}

void update_watcher(const std::shared_ptr<Core>& core) {
  if (!check(core, true)) return;
  // Checks again after each interval until sleep gives false, or until a check ends the task.
  while (core->task_group.sleep(core->options.update_interval))
    if (!check(core, false)) return;
}

std::optional<InstallRefusal> begin_install(Core& core) {
  using Kind = InstallRefusal::Kind;
  auto recording = recording_now(core);
  if (!recording) return InstallRefusal{Kind::state_lock_poisoned, "앱 상태 잠금이 손상됨"};
  if (*recording) return InstallRefusal{Kind::recording, "녹음이 끝난 뒤 설치"};
  // exchange sets the flag and gives back its earlier value in one step. Of two callers, only one
  // sees false and goes on. Each success here must be paired with an end_install.
  if (core.installing.exchange(true))
    return InstallRefusal{Kind::already_installing, "이미 설치 중"};
  return std::nullopt;
}

void end_install(Core& core) {
  core.installing = false;
}

// nullopt means either the state lock was poisoned (no reply) or the restart was asked for. Every
// refusal or failure comes back as an error answer.
std::optional<Answer> install_update(Core& core) {
  auto refused = begin_install(core);
  if (refused && refused->kind == InstallRefusal::Kind::state_lock_poisoned)
    return std::nullopt;  // the task ends without a reply
  if (refused) return Answer(fail(std::move(refused->text)));
  // Clears the installing flag on every return from here on, errors and restart included.
  struct End {
    Core& core;
    ~End() { end_install(core); }
  } end{core};
  auto up = set_up_updater(core);
  if (!up) return Answer(fail(up.error()));
  auto found = up->check(build::version());
  if (!found) return Answer(fail(found.error()));
  // The reply is "null" when no newer version is found.
  if (!*found) return Answer(std::string("null"));
  // Checked before downloading, so nothing is fetched for an install that cannot happen.
  if (auto obstacle = up->install_obstacle()) return Answer(fail(obstacle_text(*obstacle)));
  auto package = up->download(**found);
  if (!package) return Answer(fail(package.error()));
  if (auto installed = up->install(**found, *package); !installed)
    return Answer(fail(installed.error()));
  core.host.restart();
  return std::nullopt;
}

// Gives only the refusal's text, or nullopt when the install may proceed. The caller must then
// call end_install.
std::optional<std::string> begin_install(App& app) {
  auto refused = begin_install(*app.core);
  if (!refused) return std::nullopt;
  return std::move(refused->text);
}

void end_install(App& app) {
  end_install(*app.core);
}

}  // namespace talvenix::shell
