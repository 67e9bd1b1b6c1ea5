// Glossary terms: the organisation's shared list, the user's own, and the transcription prompt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace talvenix::processing {

using TermList = std::vector<std::string>;

// GET /glossary with the bearer token; any failure to send or non-2xx status gives no terms,
// and the body of a non-2xx reply is not read. Fails only when no HTTP client can be built
// (ErrorKind::client_build): the operation that asked then stops.
Result<TermList> fetch_shared_glossary(const std::string& token);

// Cuts at commas and line feeds, trims White_Space, drops empty pieces and pieces starting with
// '#'.
TermList glossary_terms(std::string_view text);

// The shared list with each new local term put in front (so the last new local term leads).
TermList merge_terms(const TermList& shared, const TermList& local);

// Leading terms joined with ", " while the running count stays within 200 characters.
std::string build_prompt(const TermList& terms);

}  // namespace talvenix::processing
