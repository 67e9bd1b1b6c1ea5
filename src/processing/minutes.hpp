// The minutes request, the previous meeting's open to-dos, and titles taken from the minutes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "processing/glossary.hpp"
#include "store/meta.hpp"

namespace talvenix::processing {

// The backend's reply to POST /summarize.
struct SummaryOut {
  std::optional<std::string> markdown;
  std::optional<std::string> error;
};

// The open to-dos of the previous meeting of the same title, and that meeting's date.
struct Previous {
  std::string items;  // the item lines joined with "\n"
  std::string date;
};

// The request body: date, glossary, previous, previousDate, title, transcript, compact.
std::string summary_body(std::string_view transcript, std::string_view title, std::string_view date,
                         const TermList& terms, const std::optional<Previous>& previous);

// Strict reading of a reply body (object, or an array of exactly two elements).
Result<SummaryOut> read_summary_out(std::string_view body);

// POST /summarize: the minutes text, or the request's failure, "요약 응답" over a body that
// cannot be read, or the reply's own error text ("요약 실패" when it has none).
Result<std::string> summarize(const std::string& transcript, const std::string& token,
                              const std::string& title, const std::string& date,
                              const TermList& terms, const std::optional<Previous>& previous);

// The open to-dos of the latest earlier "done" meeting with the same title (case and
// surrounding white space aside), or none.
std::optional<Previous> previous_action_items(const store::Meta& meta);

// Whether `other` is an earlier finished meeting whose lower-cased trimmed title is `key`.
bool is_previous_candidate(const store::Meta& self, std::string_view key, const store::Meta& other);

// The "- " lines of every "## 할 일" section, trimmed.
std::vector<std::string> action_items(std::string_view minutes);

// The first ten bytes (the local date of a `started` text), or "" when they do not end a character.
std::string date_part(std::string_view started);

// clean_title of the first "# " heading line, or none.
std::optional<std::string> title_from_minutes(std::string_view minutes);

// The minutes cut into lines: "\n" or "\r\n" ends a line; a final line feed adds no empty line.
std::vector<std::string_view> minutes_lines(std::string_view text);

}  // namespace talvenix::processing
