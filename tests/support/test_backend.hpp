// A stand-in for the organisation's backend: a real HTTP server on 127.0.0.1 with a free port.
//
//   test::TestBackend backend;                            // listening once constructed
//   backend.script("/check", {{401}});                     // every /check now answers 401
//   backend.script("/transcribe", {{503, "busy", "text/plain"}, {200, R"({"segments":[]})"}});
//   backend.script("/summarize", {Reply(200, "{}").with_delay(500ms)});
//   setenv("TALVENIX_BACKEND_URL", backend.base_url().c_str(), 1);
//   ... run the code ...
//   auto seen = backend.requests("/transcribe");          // method, path, query, headers, body
//
// Given a server certificate (see test_certificates.hpp) it serves HTTPS instead.
//
// Replies of a path are used in order; the last one repeats. A path without a script answers
// its default (see below). Thread-safe: scripts and records may be read and changed while
// requests are being served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/test_certificates.hpp"

namespace httplib {
class Server;
}

namespace talvenix::test {

struct Reply {
  enum class Drop {
    none,
    before_reply,    // the connection is closed without a byte of reply
    mid_body,        // status, headers and half of the body, then the connection is closed
    stall_mid_body,  // status, headers and half of the body, then nothing until the server stops
  };

  Reply() = default;
  Reply(int status_code, std::string body_bytes = {}, std::string type = "application/json")
      : status(status_code), body(std::move(body_bytes)), content_type(std::move(type)) {}
  Reply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& with_delay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& with_drop(Drop d) {
    drop = d;
    return *this;
  }
  // The body one byte at a time, `interval` apart (its Content-Length is sent up front).
  Reply& with_drip(std::chrono::milliseconds interval) {
    drip = interval;
    return *this;
  }
  // The body in chunked transfer encoding: no Content-Length tells its size beforehand.
  Reply& with_chunks() {
    chunked = true;
    return *this;
  }

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before the reply (cut short when the server stops)
  Drop drop = Drop::none;
  std::chrono::milliseconds drip{0};
  bool chunked = false;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;                               // the raw text after "?", empty when none
  std::multimap<std::string, std::string> params;  // the query decoded
  std::vector<std::pair<std::string, std::string>> headers;  // as received, sorted by name
  std::string body;
  int remote_port = 0;  // tells connections apart: requests on one connection share it

  // Number of headers with this name (case-insensitive) and the first one's value ("" if none).
  std::size_t header_count(const std::string& name) const;
  std::string header(const std::string& name) const;
};

class TestBackend {
 public:
  // Defaults until a test scripts the path: /check 200 with an empty body; /glossary 200 with an
  // empty text/plain body; /auth/google 200 {"token":"test-token","email":"tester@example.org"};
  // /transcribe 200 {"segments":[]}; /summarize 200 {"markdown":""}; every other
  // path 404 with an empty body.
  TestBackend();
  // The same over TLS with this certificate.
  explicit TestBackend(const ServerCertificate& tls);
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" ("https://" with TLS): what TALVENIX_BACKEND_URL is set to.
  std::string base_url() const;

  // Replaces the replies of a path (any method). An empty list restores the default.
  void script(const std::string& path, std::vector<Reply> replies);

  // Every request served so far, in arrival order; or only those of one path.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  void clear_requests();
  // Waits until at least n requests have arrived (true) or the time is up (false).
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving; replies still waiting on their delay are cut short. The destructor calls it.
  void stop();

  struct Impl;

 private:
  TestBackend(std::unique_ptr<httplib::Server> server, bool tls);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenix::test
