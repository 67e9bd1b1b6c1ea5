// Error values and results: every fallible operation returns Result<T> instead of throwing.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace talvenix {

// What a caller may have to do differently about an error, beside showing its text.
enum class ErrorKind {
  failure,          // an ordinary failure: its text is what the user sees
  client_build,     // no HTTP client could be built: the operation that asked stops at once
  too_large,        // an HTTP reply longer than its request's own limit
  time_limit,       // an HTTP request that ran past its own time limit
  unreadable_body,  // a streamed request body could not be made: the request never went, or
                    // broke off while its body was being sent
};

// An error text with the context texts that callers wrapped around it.
// chain() holds them outermost first; the last one is the root cause.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer context text ("{} 조각 받아쓰기" over the cause, say).
  Error& context(std::string outer) {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  [[nodiscard]] Error with_context(std::string outer) && {
    context(std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // Kept through every added context; texts never decide it.
  [[nodiscard]] ErrorKind kind() const { return kind_; }

  // The outermost text alone: what is shown where only one line fits.
  [[nodiscard]] const std::string& outer() const { return chain_.front(); }
  // The innermost text: the cause the others describe.
  [[nodiscard]] const std::string& root() const { return chain_.back(); }
  // All texts joined with ": ", outermost first.
  [[nodiscard]] std::string full() const;
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::failure;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("없는 회의");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace talvenix
