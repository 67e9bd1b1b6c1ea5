// The backend client: one HTTP client per operation, shared safely by that operation's tasks.
//
//   auto client = net::http_client();           // fails only when curl cannot be set up
//   auto reply = client->send(net::Request::post(url).bearer(token).json(body));
//   if (reply && reply->ok()) auto rec = reply->json(reader);
//
// Every request carries User-Agent "Talvenix/<version>" and Accept "*/*". No overall, connect or
// read time-out is set; a request fails only when nothing at all moves for kStallLimit (a backend
// that accepts and never answers, stops reading the body or stops in the middle of its reply).
// TCP keep-alive is on, so a connection whose peer vanished ends sooner. Redirects are not
// followed and proxies come from the environment, as curl does by default; what a caller sees
// (status, headers, body) is always the backend's, never a proxy's.
//
// Connections are reused, each by one thread at a time: a request takes an idle transfer handle
// of the client (with the connections it keeps) or a new one, and puts it back when done. The
// handles share only their DNS and TLS-session caches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace talvenix::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request during which no byte moves either way for this long fails as a send failure. Only a
// development build lets TALVENIX_TEST_STALL_SECONDS shorten it, for the tests.
inline constexpr std::chrono::seconds kStallLimit{600};
// The most of a reply body the client reads; a longer body is a failed read ("reply body larger
// than 64 MiB"), and the rest of it is not kept.
inline constexpr std::size_t kReplyLimit = std::size_t{64} << 20;

// Whether send() reads the body of a reply whose status is not 2xx.
enum class ReadBody {
  always,
  only_on_success,  // a non-2xx reply ends at its headers; reading its body fails
};

// How far one request may go; the defaults are those of a backend request. A time-out of the
// request fails as a send failure, one of `time_limit` with ErrorKind::time_limit.
struct Bounds {
  long redirects = 0;       // followed, to the request's own schemes
  bool https_only = false;  // otherwise http and https
  // A longer body, or one announced as longer, fails with ErrorKind::too_large; none: at
  // kReplyLimit, found as the body comes.
  std::optional<std::size_t> reply_limit{};
  std::optional<std::chrono::milliseconds> time_limit{};  // for the whole request
  std::optional<std::chrono::seconds> connect_limit{};
  std::optional<std::chrono::seconds> stall_limit{};  // in place of the client's kStallLimit
};

// A request body made while it is sent, for bodies too large to hold in memory: size() bytes,
// handed out in order by read(). start() comes before every sending of the request (curl may
// also call it to send the body again on a fresh connection), so each sending gives the same
// bytes. A failure of either ends the request with that error, of the kind
// ErrorKind::unreadable_body; one of start() means nothing was sent. A request with such a body
// is sent by one thread at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Goes back to the first byte.
  virtual Result<void> start() = 0;
  // The next bytes, as many as fit in `out` or as are left; never 0 before the end.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
};

// One request: method, URL, extra headers and an optional body. An Accept or User-Agent header
// replaces the client's.
class Request {
 public:
  Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}
  static Request get(std::string url) { return Request("GET", std::move(url)); }
  static Request post(std::string url) { return Request("POST", std::move(url)); }

  // Adds a header (a second call with the same name adds a second header).
  Request& header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Authorization: "Bearer " followed by the token.
  Request& bearer(std::string_view token) {
    return header("Authorization", "Bearer " + std::string(token));
  }
  // The value as compact JSON, with Content-Type "application/json".
  Request& json(const json::Value& value);
  // A body as it is; the caller names its type.
  Request& body(std::string bytes, std::string content_type) {
    body_ = std::move(bytes);
    return header("Content-Type", std::move(content_type));
  }
  // A body made as it is sent, with Content-Length its size; the caller names its type.
  Request& body(std::shared_ptr<BodySource> source, std::string content_type) {
    body_source_ = std::move(source);
    return header("Content-Type", std::move(content_type));
  }

  Request& bounds(Bounds b) {
    bounds_ = std::move(b);
    return *this;
  }

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const Headers& headers() const { return headers_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::shared_ptr<BodySource>& body_source() const { return body_source_; }
  const Bounds& bounds() const { return bounds_; }

 private:
  std::string method_;
  std::string url_;
  Headers headers_;
  std::optional<std::string> body_;
  std::shared_ptr<BodySource> body_source_;
  Bounds bounds_;
};

// A reply whose status line and headers arrived. The body was read whole; if that failed
// part-way, the reading operations below report the failure.
class Response {
 public:
  Response(int status, Headers headers, std::string body, std::optional<Error> body_failure)
      : status_(status),
        headers_(std::move(headers)),
        body_(std::move(body)),
        body_failure_(std::move(body_failure)) {}

  int status() const { return status_; }
  bool ok() const { return status_ >= 200 && status_ <= 299; }
  const Headers& headers() const { return headers_; }
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;

  // The whole body as bytes; a failure is "error reading response body" over curl's text.
  Result<std::string> bytes() const;
  // bytes() without a copy: the body moves out of the response.
  Result<std::string> take_bytes() && {
    if (body_failure_) return fail(Error(*body_failure_).with_context(kReadError));
    return std::move(body_);
  }
  // The whole body as UTF-8 text, invalid sequences replaced by U+FFFD; fails as bytes() does.
  Result<std::string> text() const;
  // The whole body read as a record; a failure is "error decoding response body" over the read
  // failure or the JSON reader's message.
  template <class T>
  Result<T> json(const json::RecordReader<T>& reader) const {
    if (body_failure_) return fail(Error(*body_failure_).with_context(kDecodeError));
    auto record = reader.read(body_);
    if (!record) return fail(std::move(record.error()).with_context(kDecodeError));
    return record;
  }

  static constexpr const char* kReadError = "error reading response body";
  static constexpr const char* kDecodeError = "error decoding response body";

 private:
  int status_;
  Headers headers_;
  std::string body_;
  std::optional<Error> body_failure_;
};

// The outer text of the error of http_client(), whose kind is ErrorKind::client_build: an
// operation that meets it stops at once (it is not an error text for the page).
inline constexpr const char* kClientBuildFailure = "http client";

// A client handle. Copies share one client; send() may be called from several threads at once.
// Connections live as long as the last copy.
class HttpClient {
 public:
  // Sends the request and reads the reply whole. Fails ("error sending request for url (...)"
  // with curl's text as cause) when no status line of the backend arrived: no connection, TLS
  // failure, a proxy tunnel that failed or broke, a dropped connection, a malformed reply; and
  // when the request stalled for kStallLimit, even after the headers. A streamed body that
  // cannot be made fails with the body's own error (ErrorKind::unreadable_body).
  Result<Response> send(const Request& request, ReadBody read = ReadBody::always) const;
  // Sends the request and returns the status as soon as the headers are in; the body is never
  // read. Fails as send() does.
  Result<int> send_for_status(const Request& request) const;

  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A new client for one operation. The error is "http client" over curl's text, of the kind
// ErrorKind::client_build. Server certificates are checked against the system's roots; only a
// development build lets TALVENIX_TEST_CA_FILE name the one CA file to trust instead (a file
// that cannot be read fails the build of the client).
Result<HttpClient> http_client();

}  // namespace talvenix::net
