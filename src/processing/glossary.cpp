/*
 * Reads glossary text into terms, merges the organisation's shared terms with the user's own, and
 * builds the transcription prompt from the leading terms. fetch_shared_glossary gets the shared
 * text from the backend and parses it with glossary_terms. merge_terms puts local terms ahead of
 * the shared ones, and build_prompt keeps terms from the front of whatever list it is given.
 */
#include "processing/glossary.hpp"

#include <algorithm>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"

namespace talvenix::processing {

TermList glossary_terms(std::string_view text) {
  TermList terms;
  std::size_t begin = 0;
  while (true) {
    // Commas and line feeds both end a piece. For example, "a, b\n#c,,d" gives "a", "b" and "d"; a
    // "\r" before the line feed is removed by the trim.
    std::size_t end = text.find_first_of(",\n", begin);
    std::string_view piece = text::trim(
        text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    // The '#' test comes after trimming, so "  #note" is dropped as well.
    if (!piece.empty() && piece.front() != '#') terms.emplace_back(piece);
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return terms;
}

TermList merge_terms(const TermList& shared, const TermList& local) {
  TermList merged = shared;
  for (const auto& term : local) {
    // The comparison is exact, so a local term equal to a shared term or to an earlier local term
    // is skipped.
    if (std::find(merged.begin(), merged.end(), term) != merged.end()) continue;
    // With shared {s} and local {x, y}, the result is {y, x, s}.
    merged.insert(merged.begin(), term);
  }
  return merged;
}

std::string build_prompt(const TermList& terms) {
  std::string prompt;
  std::size_t prompt_chars = 0;
  for (const auto& term : terms) {
    std::size_t term_chars = text::count_chars(term);
    // The loop stops at the first term that does not fit and never looks at shorter terms after
    // it. Terms of 150 and 60 characters give only the first term.
    if (prompt_chars + term_chars > 200) break;
    if (!prompt.empty()) {
      prompt += ", ";
      prompt_chars += 2;
    }
    prompt += term;
    prompt_chars += term_chars;
  }
  return prompt;
}

Result<TermList> fetch_shared_glossary(const std::string& token) {
  auto client = net::http_client();
  if (!client) return fail(std::move(client.error()));
  // The body of a refusal is of no use: the reply ends at its status.
  auto reply =
      client->send(net::Request::get(build::backend_base_url() + "/glossary").bearer(token),
                   net::ReadBody::only_on_success);
  // A failed send or a non-2xx status gives an empty list, not an error.
  if (!reply || !reply->ok()) return TermList{};
  auto body = reply->text();
  return glossary_terms(body ? *body : std::string());
}

}  // namespace talvenix::processing
