// start_recording, stop_recording, status and the hand-over to the processing run.
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/local_time.hpp"
#include "base/text.hpp"
#include "processing/processing.hpp"
#include "shell/core.hpp"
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
// second capture would replace the first one's recordings: the later one gets " (2)", " (3)", …
// up to " (99)"; nullopt when all of them are taken.
constexpr int kLastSuffix = 99;

std::optional<std::string> unused_id(const std::string& id) {
  auto taken = [](const std::string& candidate) {
    std::error_code ec;
    auto folder = store::data_root() / text::path_from_utf8(candidate);
    if (!std::filesystem::exists(folder, ec)) return false;
    return !std::filesystem::is_directory(folder, ec) || !std::filesystem::is_empty(folder, ec);
  };
  if (!taken(id)) return id;
  for (int n = 2; n <= kLastSuffix; ++n)
    if (auto candidate = fmt::format("{} ({})", id, n); !taken(candidate)) return candidate;
  return std::nullopt;
}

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
  auto free_id = unused_id(id);
  if (!free_id) return fail(kTooManyInTheMinute);
  id = std::move(*free_id);

  auto capture = capture::start_capture(store::data_root() / text::path_from_utf8(id));
  if (!capture) return fail(capture.error().outer());

  store::Meta meta;
  meta.id = id;
  meta.title = clean;
  meta.started = local_time::rfc3339(now);
  meta.seconds = 0;
  meta.status = "recording";
  store::write_meta(meta);

  auto keep_awake = request_keep_awake();
  guard.slot().emplace(Recording{
      .capture = std::move(*capture),
      .meta = store::clone_meta(meta),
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
  store::write_meta(meta);
  spawn_processing(core, meta.id);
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

bool spawn_processing(const std::shared_ptr<Core>& core, const std::string& id) {
  if (!core->processing.claim(id)) return false;
  core->tasks.spawn([core, id] {
    // Released however the run ends, so that a failed run can be redone.
    struct Release {
      Core& core;
      const std::string& id;
      ~Release() { core.processing.release(id); }
    } release{*core, id};
    processing::process_meeting(core->host, id);
  });
  return true;
}

}  // namespace talvenix::shell
