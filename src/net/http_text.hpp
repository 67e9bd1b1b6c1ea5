// The texts of HTTP that the backend client and the updater share: reason phrases, status
// texts and the query form encoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenix::net {

// application/x-www-form-urlencoded serialisation of name/value pairs.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// The registered reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(int status);
// "503 Service Unavailable".
std::string status_text(int status);

}  // namespace talvenix::net
