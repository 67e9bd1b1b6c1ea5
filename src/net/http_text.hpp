// The texts of HTTP that the backend client and the updater share: reason phrases, status
// texts and the query form encoding.
#pragma once

#include <cstddef>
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

// A size limit as it is named in errors: "64 MiB", "4 KiB", "1000 bytes".
std::string size_text(std::size_t bytes);

}  // namespace talvenix::net
