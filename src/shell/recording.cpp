// start_recording, stop_recording, status and the hand-over to the processing run.
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/local_time.hpp"
#include "base/text.hpp"
#include "processing/processing.hpp"
#include "shell/core.hpp"
#include "shell/runs.hpp"
#include "store/folders.hpp"

namespace talvenix::shell {

namespace {

constexpr const char* kNoFolderForTitle = "이 제목으로는 회의 폴더를 만들 수 없음";
constexpr const char* kTooManyInTheMinute = "같은 시각에 같은 제목의 회의가 너무 많음";

using std::chrono::duration_cast;
using std::chrono::steady_clock;

std::uint64_t whole_seconds_since(steady_clock::time_point start) {
  auto elapsed = duration_cast<std::chrono::seconds>(steady_clock::now() - start).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// Two recordings started in the same minute with the same title would share a folder, and the
// second capture would take the first one's place: the later one gets " (2)", " (3)", … up to
// " (99)". The folder is made by the claim itself, so two copies of the program that start at
// the same moment get two folders; the claimed folder is locked before anything is written in it.
constexpr int kLastSuffix = 99;

struct ClaimedMeeting {
  std::string id;
  std::optional<files::FolderLock> lock;
};

// nullopt when every id of the minute is taken.
Result<std::optional<ClaimedMeeting>> claim_free_id(const std::string& id) {
  for (int n = 1; n <= kLastSuffix; ++n) {
    std::string candidate = n == 1 ? id : fmt::format("{} ({})", id, n);
    for (int attempt = 1;; ++attempt) {
      auto claimed = store::claim_meeting_dir(candidate);
      if (!claimed) return fail(std::move(claimed.error()));
      if (!*claimed) break;
      auto lock = store::lock_meeting(candidate, files::FolderLock::Wait::no);
      if (lock && *lock)
        return std::optional<ClaimedMeeting>(ClaimedMeeting{candidate, std::move(*lock)});
      if (lock) break;  // held by another copy's start-up repair: not ours any more
      // That repair removes a folder it finds empty: claimed once more.
      std::error_code ec;
      if (attempt < 3 && !std::filesystem::exists(store::meeting_dir(candidate), ec)) continue;
      return fail(std::move(lock.error()));
    }
  }
  return std::optional<ClaimedMeeting>();
}

// The folder of a start that failed, with what the start wrote in it (the record, the
// recordings' first bytes): the claim made it for this start alone.
void remove_claimed(const std::string& id) {
  std::error_code ec;
  std::filesystem::remove_all(store::meeting_dir(id), ec);
}

// The run's events go to the page; the records they carry are held where meta.json did not take
// them.
class RunSink final : public EventSink {
 public:
  explicit RunSink(Core& core) : core_(core) {}
  void emit(std::string_view event, std::string_view payload) override {
    if (event == "meeting") {
      if (auto meta = store::parse_meta(payload)) core_.records.note_write(*meta);
    }
    core_.host.emit(event, payload);
  }

 private:
  Core& core_;
};

std::string meta_text(const store::Meta& meta) {
  std::string out;
  out.reserve(128);
  store::write_meta_json(meta, out);
  return out;
}

}  // namespace

Answer start_recording(Core& core, const std::string& title) {
  auto guard = lock_or_die(core.state);
  if (guard.slot()) return fail("이미 녹음 중");

  const auto now = local_time::Clock::now();  // one reading for the id and `started`
  std::string clean = store::clean_title(title);
  std::string id = local_time::format(now, "%Y-%m-%d %H%M");
  if (!clean.empty()) id += " " + clean;
  // The id becomes the meeting's folder: it must name one folder directly below the data root.
  if (!store::is_plain_folder_name(id)) return fail(kNoFolderForTitle);
  auto claimed = claim_free_id(id);
  if (!claimed) return fail(claimed.error().outer());
  if (!*claimed) return fail(kTooManyInTheMinute);
  id = std::move((*claimed)->id);

  // The record goes first: a start cut short after this leaves a meeting that the next start
  // repairs and lists, never a folder of recordings that no list shows. A start that cannot
  // keep its record or its recordings refuses, and takes its folder back.
  auto refuse = [&](const Error& error) -> Answer {
    remove_claimed(id);
    (*claimed)->lock.reset();
    return fail(error.outer());
  };
  store::Meta meta;
  meta.id = id;
  meta.title = clean;
  meta.started = local_time::rfc3339(now);
  meta.seconds = 0;
  meta.status = "recording";
  if (auto written = store::write_meta(meta); !written) return refuse(written.error());
  auto capture = capture::start_capture(store::meeting_dir(id));
  if (!capture) return refuse(capture.error());

  auto keep_awake = request_keep_awake();
  guard.slot().emplace(Recording{
      .lock = std::move((*claimed)->lock),
      .capture = std::move(*capture),
      .meta = meta,
      .keep_awake = std::move(keep_awake),
      .started_at = steady_clock::now(),
  });
  return meta_text(meta);
}

Answer stop_recording(const std::shared_ptr<Core>& core) {
  std::optional<Recording> recording;
  {
    auto guard = lock_or_die(core->state);
    recording.swap(guard.slot());
  }
  if (!recording) return fail("녹음 중이 아님");

  auto seconds = whole_seconds_since(recording->started_at);
  auto warnings = capture::stop_capture(std::move(recording->capture));
  auto& meta = recording->meta;
  meta.seconds = seconds;
  meta.warnings = std::move(warnings);
  meta.status = "processing";
  // The run goes on with the record as held here, also when meta.json cannot be written now: its
  // events carry the seconds and warnings of this stop, not an older record on disk. The lock
  // goes with the meeting to its run, so that no other copy finds it free in between.
  (void)core->records.write(meta);
  (void)start_processing(core, meta.id, std::move(recording->lock), meta);
  recording->keep_awake.reset();  // releases the request
  return meta_text(meta);
}

std::string status(Core& core) {
  RecordingStatus s;
  {
    auto guard = lock_or_die(core.state);
    if (auto& recording = guard.slot()) {
      auto& levels = *recording->capture.levels;
      s.recording = true;
      s.seconds = whole_seconds_since(recording->started_at);
      // A source without a device has no level: the page's meter shows it off.
      constexpr float kNoLevel = std::numeric_limits<float>::quiet_NaN();
      s.mic = levels.peak[0].exchange(0.0f);
      s.sys = levels.peak[1].exchange(0.0f);
      if (levels.lost[0].load()) s.mic = kNoLevel;
      if (levels.lost[1].load()) s.sys = kNoLevel;
      s.mic_ok = levels.recording(capture::Source::Mic);
      s.sys_ok = levels.recording(capture::Source::System);
    }
  }
  return status_json(s);
}

bool RunningMeetings::claim(const std::string& id) {
  std::lock_guard lock(mutex_);
  return ids_.insert(id).second;
}

void RunningMeetings::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

Result<RunStart> start_processing(const std::shared_ptr<Core>& core, const std::string& id,
                                  std::optional<files::FolderLock> lock,
                                  std::optional<store::Meta> record) {
  if (!core->processing.claim(id)) return RunStart::running_here;
  if (!lock) {
    auto taken = store::lock_meeting(id, files::FolderLock::Wait::no);
    if (!taken || !*taken) core->processing.release(id);
    if (!taken) return fail(std::move(taken.error()));
    if (!*taken) return RunStart::held_elsewhere;
    lock = std::move(*taken);
  }
  // Tasks are copied functions: the move-only lock and the record are shared into it.
  auto held = std::make_shared<std::optional<files::FolderLock>>(std::move(lock));
  auto given = std::make_shared<std::optional<store::Meta>>(std::move(record));
  core->task_group.spawn([core, id, held, given] {
    // Released however the run ends, so that a failed run can be redone: the meeting's lock
    // first, so that the meeting is free once this copy no longer counts it as running.
    struct Release {
      Core& core;
      const std::string& id;
      std::optional<files::FolderLock>& lock;
      ~Release() {
        lock.reset();
        core.processing.release(id);
      }
    } release{*core, id, *held};
    RunSink sink(*core);
    if (*given) {
      processing::process_meeting(sink, std::move(**given));
    } else {
      processing::process_meeting(sink, id);
    }
  });
  return RunStart::started;
}

bool spawn_processing(const std::shared_ptr<Core>& core, const std::string& id) {
  auto started = start_processing(core, id);
  return started && *started == RunStart::started;
}

}  // namespace talvenix::shell
