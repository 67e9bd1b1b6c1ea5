// The backend client: one HTTP client per operation, shared safely by that operation's tasks.
//
//   auto client = account::http_client();           // fails only when curl cannot be set up
//   auto reply = client->send(account::Request::post(url).bearer(token).json(body));
//   if (reply && reply->ok()) auto rec = reply->json(reader);
//
// Every request carries User-Agent "Talvenix/<version>" and Accept "*/*". No overall, connect or
// read time-out is set; TCP keep-alive is on, so a connection whose peer vanished (a laptop that
// slept, a changed network) ends with an error instead of waiting forever. Redirects are not
// followed and proxies come from the environment, as curl does by default.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace talvenix::account {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request: method, URL, extra headers and an optional body.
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

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const Headers& headers() const { return headers_; }
  const std::optional<std::string>& body() const { return body_; }

 private:
  std::string method_;
  std::string url_;
  Headers headers_;
  std::optional<std::string> body_;
};

// A reply whose status line and headers arrived. The body was read whole; if that failed
// part-way, the reading operations below report the failure.
class Response {
 public:
  Response(int status, Headers headers, std::string body, std::optional<std::string> body_failure)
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
  std::optional<std::string> body_failure_;
};

// The outer text of the error of http_client(): an operation that meets it stops at once (it is
// not an error text for the page).
inline constexpr const char* kClientBuildFailure = "http client";

// A client handle. Copies share one connection cache; send() may be called from several threads
// at once. Connections live as long as the last copy.
class HttpClient {
 public:
  // Sends the request and reads the reply whole. Fails ("error sending request for url (...)"
  // with curl's text as cause) when no status line arrived: no connection, TLS failure, a
  // dropped connection, a malformed reply.
  Result<Response> send(const Request& request) const;
  // Sends the request and returns the status as soon as the headers are in; the body is never
  // read. Fails as send() does.
  Result<int> send_for_status(const Request& request) const;

  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A new client for one operation. The error is "http client" with curl's text as cause.
Result<HttpClient> http_client();

}  // namespace talvenix::account
