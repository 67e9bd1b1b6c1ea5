// The meeting record and its file meta.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.hpp"
#include "base/json.hpp"

namespace talvenix::store {

struct Meta {
  std::string id;       // the meeting folder's name
  std::string title;    // always the output of clean_title
  std::string started;  // RFC 3339 local time; compared as text, never parsed
  std::uint64_t seconds = 0;
  std::string status;  // "recording", "processing", "done", "error"
  std::string stage;
  std::string error;
  std::vector<std::string> warnings;

  friend bool operator==(const Meta&, const Meta&) = default;
};

// data_root/{id}/meta.json; nullopt for an id that is not a plain folder name (the file system is
// not touched then), a missing or unreadable file, or a file that breaks the reading rules.
std::optional<Meta> read_meta(std::string_view id);
// The same below a data root the caller already holds (one listing asks for the root once).
std::optional<Meta> read_meta_in(const std::filesystem::path& root, std::string_view id);
// Parses the text of a meta.json by the reading rules.
Result<Meta> parse_meta(std::string_view text);

// Creates data_root/{id} and replaces meta.json with the pretty form. The error is the file
// system's; callers for whom the record in memory is what counts may go on without it. A record
// whose id is not a plain folder name is not written (an error as well).
Result<void> write_meta(const Meta& meta);

// The record as a JSON object with its keys in field order.
json::Value meta_value(const Meta& meta);
// meta.json's text: two-space indent, no line feed after the final "}".
std::string meta_pretty(const Meta& meta);
// Appends the compact form (the form the page receives) to `out`.
void write_meta_json(const Meta& meta, std::string& out);
// Adds the member "seconds" to an object being built (after the members already in it).
void add_seconds_entry(json::Value& object, std::uint64_t seconds);

// Sets status and stage, writes the record and emits "meeting" with its compact form. The event
// goes out whether or not the write succeeded.
void set_stage(EventSink& app, Meta& meta, std::string_view status, std::string_view stage);

}  // namespace talvenix::store
