// The token check behind the page's "get_account": is a signed-in account stored and still
// accepted by the backend?
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace talvenix::account {

// The rejection of a check whose stored token only the system keyring's key opens, while the
// keyring does not answer (or gives something that is not a key): the user is still signed in.
inline constexpr std::string_view kKeyringDidNotAnswer = "시스템 키링이 응답하지 않습니다";

// The stored email when an account is to be shown, the empty text when the page is to offer the
// sign-in. Sends POST /check with the stored token (nothing when there is none); a 401 empties
// the stored token (email and glossary stay) and gives the empty text; any other status or no
// reply at all gives the stored email. A token that cannot be opened now fails with
// kKeyringDidNotAnswer, sends nothing and stays stored. A token stored in clear text is sealed
// first. Fails also when no HTTP client can be built (an error of the kind
// ErrorKind::client_build, "http client" over its cause): the operation then stops without a
// text for the page.
Result<std::string> get_account();

}  // namespace talvenix::account
