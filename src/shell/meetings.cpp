// The commands on stored meetings and on the settings file.
#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "shell/core.hpp"
#include "shell/runs.hpp"
#include "store/folders.hpp"
#include "store/settings.hpp"

namespace talvenix::shell {

namespace {

constexpr const char* kNoMeeting = "없는 회의";
constexpr const char* kHeldElsewhere = "다른 창에서 녹음하거나 정리하는 중인 회의";

// A text file's whole text, or nullopt when it is missing, unreadable or not UTF-8.
std::optional<std::string> text_file(const std::filesystem::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string text_or_null(const std::optional<std::string>& text) {
  return text ? json::quote(*text) : std::string("null");
}

}  // namespace

std::string meeting_detail_json(const MeetingDetail& detail) {
  std::string out = "{\"meta\":";
  store::write_meta_json(detail.meta, out);
  out += ",\"summary\":" + text_or_null(detail.summary);
  out += ",\"transcript\":" + text_or_null(detail.transcript);
  out += '}';
  return out;
}

void HeldRecords::hold(const store::Meta& meta) {
  records_.insert_or_assign(meta.id, Held{meta, store::read_meta(meta.id)});
}

bool HeldRecords::counts(const Held& held, const std::optional<store::Meta>& on_disk) {
  return on_disk == held.on_disk;
}

Result<void> HeldRecords::write(const store::Meta& meta) {
  std::lock_guard lock(mutex_);
  auto written = store::write_meta(meta);
  if (written) {
    records_.erase(meta.id);
  } else {
    hold(meta);
  }
  return written;
}

void HeldRecords::note_write(const store::Meta& meta) {
  std::lock_guard lock(mutex_);
  if (store::read_meta(meta.id) == meta) {
    records_.erase(meta.id);
  } else {
    hold(meta);
  }
}

std::optional<store::Meta> HeldRecords::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  if (!counts(it->second, store::read_meta(id))) {
    records_.erase(it);
    return std::nullopt;
  }
  return it->second.record;
}

void HeldRecords::overlay(std::vector<store::Meta>& listed) {
  std::lock_guard lock(mutex_);
  if (records_.empty()) return;
  for (auto& meta : listed) {
    auto it = records_.find(meta.id);
    if (it == records_.end()) continue;
    if (counts(it->second, meta)) {
      meta = it->second.record;
    } else {
      records_.erase(it);
    }
  }
}

Answer list_meetings(Core& core) {
  auto listed = store::list_meetings();
  core.records.overlay(listed);
  std::string out = "[";
  bool first = true;
  for (const auto& meta : listed) {
    if (!first) out += ',';
    first = false;
    store::write_meta_json(meta, out);
  }
  out += ']';
  return out;
}

Answer read_meeting(Core& core, const std::string& id) {
  if (!store::is_plain_folder_name(id)) return fail(kNoMeeting);
  auto meta = core.records.find(id);
  if (!meta) meta = store::read_meta(id);
  if (!meta) return fail(kNoMeeting);
  auto folder = store::meeting_dir(id);
  MeetingDetail detail{
      .meta = std::move(*meta),
      .summary = text_file(folder / text::path_from_utf8(store::kMinutesFile)),
      .transcript = text_file(folder / text::path_from_utf8(store::kTranscriptFile))};
  return meeting_detail_json(detail);
}

Answer rename_meeting(Core& core, const std::string& id, const std::string& title) {
  if (!store::is_plain_folder_name(id)) return fail(kNoMeeting);
  auto held = core.records.find(id);
  auto meta = held ? std::move(held) : store::read_meta(id);
  if (!meta) return fail(kNoMeeting);
  meta->title = store::clean_title(title);
  // A title that is not stored must not be answered as done (a full disk, a read-only folder);
  // a held record stays as it was then.
  if (auto written = store::write_meta(*meta); !written) return fail(std::move(written.error()));
  core.records.note_write(*meta);
  return std::string("null");
}

Answer reprocess(const std::shared_ptr<Core>& core, const std::string& id) {
  if (!store::is_plain_folder_name(id)) return fail(kNoMeeting);
  // The run starts from the record as this copy holds it where meta.json could not take it.
  auto held = core->records.find(id);
  if (!held && !store::read_meta(id)) return fail(kNoMeeting);
  // Runs are tracked in memory, not by the stored status: a record left "processing" by an
  // earlier run of the program can be redone, a run of this one cannot be doubled.
  {
    auto guard = lock_or_die(core->state);
    if (guard.slot() && guard.slot()->meta.id == id)
      return fail("녹음 중인 회의는 다시 정리할 수 없음");
  }
  // Another copy of the program that records or processes the meeting holds its lock.
  auto started = start_processing(core, id, std::nullopt, std::move(held));
  if (!started) return fail(std::move(started.error()));
  switch (*started) {
    case RunStart::started:
      break;
    case RunStart::running_here:
      return fail("이미 정리 중인 회의");
    case RunStart::held_elsewhere:
      return fail(kHeldElsewhere);
  }
  return std::string("null");
}

Answer reveal(Core& core, const std::string& id) {
  if (!store::is_plain_folder_name(id)) return fail(kNoMeeting);
  // The record is not read. A file manager shows a missing item without complaint, so a folder
  // without meta.json fails here, as opening a missing file does.
  auto path = store::meeting_dir(id) / store::kMetaFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return fail(
        files::os_error_text(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  if (auto shown = core.opener->show_item(path); !shown) return fail(shown.error());
  return std::string("null");
}

}  // namespace talvenix::shell
