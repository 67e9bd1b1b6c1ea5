/*
 * Builds and sends the /summarize request and reads its reply, including the open to-dos of the
 * previous meeting with the same title. previous_action_items scans store::list_meetings for the
 * latest earlier "done" meeting whose title_key matches. It reads that meeting's minutes file and
 * takes the "- " lines under the "## 할 일" heading, using minutes_lines and action_items.
 * summary_body turns everything into the JSON body, summarize posts it, and read_summary_out
 * checks the reply before it is turned into text or an error.
 */
#include "processing/minutes.hpp"

#include "base/build_settings.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "store/folders.hpp"

namespace talvenix::processing {

namespace {

// The string is decoded one character at a time. The scan stops at the first character that is not
// White_Space or at an undecodable byte, which is kept, so indented "  - item" lines still match.
std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    auto c = text::decode_next(s, next);
    if (!c || !text::is_white_space(*c)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string title_key(std::string_view title) {
  return text::to_lower(text::trim(title));
}

// The reader is built once, on first use, as a function-local static, and maps the fields
// "markdown" and "error" into SummaryOut.
const json::RecordReader<SummaryOut>& summary_reader() {
  static const auto reader = [] {
    json::RecordReader<SummaryOut> r("SummaryOut");
    r.text("markdown", &SummaryOut::markdown).text("error", &SummaryOut::error);
    return r;
  }();
  return reader;
}

}  // namespace

std::vector<std::string_view> minutes_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  // The loop ends once begin passes the last byte, so a final "\n" adds no empty line and empty
  // text gives no lines: "a\r\nb\n" gives "a" and "b".
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

std::vector<std::string> action_items(std::string_view minutes) {
  std::vector<std::string> items;
  bool in_todo = false;
  for (std::string_view line : minutes_lines(minutes)) {
    // Any "## " heading ends the to-do section unless it is the to-do heading itself. A "### "
    // line does not start with "## " and leaves the section open.
    if (line.starts_with("## ")) {
      in_todo = text::trim(line) == "## 할 일";
      continue;
    }
    if (!in_todo) continue;
    if (trim_start(line).starts_with("- ")) items.emplace_back(text::trim(line));
  }
  return items;
}

std::string date_part(std::string_view started) {
  if (started.size() < 10) return {};
  // A byte of the form 10xxxxxx at index 10 is a UTF-8 continuation byte, so cutting there would
  // split a character and "" is returned.
  if (started.size() > 10 && (static_cast<unsigned char>(started[10]) & 0xC0) == 0x80) return {};
  return std::string(started.substr(0, 10));
}

std::optional<std::string> title_from_minutes(std::string_view minutes) {
  for (std::string_view line : minutes_lines(minutes)) {
    // Only the first "# " line counts; a "## " line never matches, since its second byte is '#'.
    if (line.starts_with("# ")) return store::clean_title(line.substr(2));
  }
  return std::nullopt;
}

bool is_previous_candidate(const store::Meta& self, std::string_view key,
                           const store::Meta& other) {
  // "Earlier" is a plain string comparison of the started texts, and the id check keeps the
  // meeting itself out.
  return other.id != self.id && other.status == "done" && other.started < self.started &&
         title_key(other.title) == key;
}

std::optional<Previous> previous_action_items(const store::Meta& meta) {
  std::string key = title_key(meta.title);
  // A title that is blank after trimming never finds a previous meeting.
  if (key.empty()) return std::nullopt;
  std::optional<store::Meta> chosen;
  for (auto& other : store::list_meetings()) {
    if (!is_previous_candidate(meta, key, other)) continue;
    // ">=": among equal `started` texts the one listed last wins.
    if (!chosen || other.started >= chosen->started) chosen = std::move(other);
  }
  if (!chosen) return std::nullopt;
  // The id comes from a file on disk: it must still name a folder directly below the data root.
  if (!store::is_plain_folder_name(chosen->id)) return std::nullopt;
  auto minutes =
      files::read_file(store::meeting_dir(chosen->id) / text::path_from_utf8(store::kMinutesFile));
  // A minutes file that cannot be read or is not valid UTF-8 gives no previous to-dos.
  if (!minutes || !text::is_valid_utf8(*minutes)) return std::nullopt;
  auto items = action_items(*minutes);
  if (items.empty()) return std::nullopt;
  // A single item containing "없음" counts as having no open to-dos.
  if (items.size() == 1 && items.front().find("없음") != std::string::npos) return std::nullopt;
  Previous previous;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) previous.items.push_back('\n');
    previous.items += items[i];
  }
  previous.date = date_part(chosen->started);
  return previous;
}

std::string summary_body(std::string_view transcript, std::string_view title, std::string_view date,
                         const TermList& terms, const std::optional<Previous>& previous) {
  std::string glossary;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) glossary.push_back('\n');
    glossary += terms[i];
  }
  json::Value body = json::Value::object();
  body["date"] = std::string(date);
  body["glossary"] = glossary;
  // Without a previous meeting, both fields are sent as JSON null rather than left out.
  body["previous"] = previous ? json::Value(previous->items) : json::Value(nullptr);
  body["previousDate"] = previous ? json::Value(previous->date) : json::Value(nullptr);
  body["title"] = std::string(title);
  body["transcript"] = std::string(transcript);
  return json::compact(body);
}

Result<SummaryOut> read_summary_out(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return fail("SummaryOut: invalid JSON: " + doc.error().full());
  // Both elements are due in the array form, although either may be null.
  if (doc->is_array() && doc->size() < 2)
    return fail("SummaryOut: expected 2 elements (markdown, error), found " +
                std::to_string(doc->size()) + " elements");
  return summary_reader().read_value(*doc);
}

Result<std::string> summarize(const std::string& transcript, const std::string& token,
                              const std::string& title, const std::string& date,
                              const TermList& terms, const std::optional<Previous>& previous) {
  auto client = net::http_client();
  if (!client) return fail(std::move(client.error()));
  net::Request request = net::Request::post(build::backend_base_url() + "/summarize");
  request.bearer(token).body(summary_body(transcript, title, date, terms, previous),
                             "application/json");
  // No ReadBody::only_on_success is passed here, so the body of a non-2xx reply is read too and
  // its "error" field can be reported.
  auto reply = client->send(request);
  if (!reply) return fail(std::move(reply.error()));
  auto raw = reply->bytes();
  if (!raw)
    return fail(
        std::move(raw.error()).with_context(net::Response::kDecodeError).with_context("요약 응답"));
  auto out = read_summary_out(*raw);
  if (!out)
    return fail(
        std::move(out.error()).with_context(net::Response::kDecodeError).with_context("요약 응답"));
  // Success needs a 2xx status and markdown that is not blank. A 2xx reply with markdown "  " and
  // no error ends in "요약 실패".
  if (reply->ok() && out->markdown && !text::trim(*out->markdown).empty())
    return std::move(*out->markdown);
  // The reply's own error text is returned whatever the status was.
  if (out->error) return fail(std::move(*out->error));
  return fail("요약 실패");
}

}  // namespace talvenix::processing
