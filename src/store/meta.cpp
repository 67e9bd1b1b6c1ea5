/*
 * Reads, builds and writes a meeting's record. One shared reader parses meta.json. meta_value
 * builds the JSON object that both the pretty file form and the compact page form come from.
 * set_stage combines a write with a "meeting" event.
 */
#include "store/meta.hpp"

#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "store/folders.hpp"

namespace talvenix::store {

namespace {

const json::RecordReader<Meta>& meta_reader() {
  // The static local is built once, on first use, and shared by every parse.
  static const auto reader = [] {
    json::RecordReader<Meta> r("Meta");
    // id, title, started, seconds and status are required. stage, error and warnings may be
    // absent.
    r.text("id", &Meta::id)
        .text("title", &Meta::title)
        .text("started", &Meta::started)
        .u64("seconds", &Meta::seconds)
        .text("status", &Meta::status)
        .text("stage", &Meta::stage, json::Presence::optional)
        .text("error", &Meta::error, json::Presence::optional)
        .text_list("warnings", &Meta::warnings, json::Presence::optional);
    return r;
  }();
  return reader;
}

}  // namespace

Result<Meta> parse_meta(std::string_view text) {
  return meta_reader().read(text);
}

std::optional<Meta> read_meta(std::string_view id) {
  return read_meta_in(data_root(), id);
}

std::optional<Meta> read_meta_in(const std::filesystem::path& root, std::string_view id) {
  // Refuses a bad id before any path is built, so nothing outside the data root is read.
  if (!is_plain_folder_name(id)) return std::nullopt;
  auto text = files::read_record(root / text::path_from_utf8(id) / kMetaFile);
  if (!text) return std::nullopt;
  auto meta = parse_meta(*text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

json::Value meta_value(const Meta& meta) {
  json::Value object = json::Value::object();
  object["id"] = meta.id;
  object["title"] = meta.title;
  object["started"] = meta.started;
  // Goes through add_seconds_entry so "seconds" lands after "started", keeping keys in field
  // order.
  add_seconds_entry(object, meta.seconds);
  object["status"] = meta.status;
  object["stage"] = meta.stage;
  object["error"] = meta.error;
  object["warnings"] = json::Value::array();
  for (const auto& w : meta.warnings)
    object["warnings"].push_back(w);
  return object;
}

std::string meta_pretty(const Meta& meta) {
  return json::pretty(meta_value(meta));
}

Result<void> write_meta(const Meta& meta) {
  if (!is_plain_folder_name(meta.id)) return fail("회의 폴더 이름이 될 수 없는 id");
  std::filesystem::path dir = meeting_dir(meta.id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(files::os_error_text(ec));
  // Whole-file replacement: a crash mid-write leaves the previous record, never a cut one.
  return files::write_file_atomic(dir / kMetaFile, meta_pretty(meta));
}

void write_meta_json(const Meta& meta, std::string& out) {
  out += json::compact(meta_value(meta));
}

void add_seconds_entry(json::Value& object, std::uint64_t seconds) {
  object["seconds"] = seconds;
}

void set_stage(EventSink& app, Meta& meta, std::string_view status, std::string_view stage) {
  meta.status = std::string(status);
  meta.stage = std::string(stage);
  // The event carries the record as the run holds it, written or not.
  (void)write_meta(meta);
  std::string payload;
  write_meta_json(meta, payload);
  app.emit("meeting", payload);
}

}  // namespace talvenix::store
