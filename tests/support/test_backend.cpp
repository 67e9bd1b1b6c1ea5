// The backend stand-in: cpp-httplib on 127.0.0.1, scripted replies, recorded requests.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "support/test_backend.hpp"

namespace talvenix::test {

namespace {

// Compares names byte by byte after std::tolower. Sizes must match first, so "Host" and "host "
// differ. The cast to unsigned char keeps bytes above 127 out of tolower's negative-argument
// range.
bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Answer for a path with no script or an emptied one. The path must match exactly, so "/check/" or
// "/CHECK" gets the 404. Two-argument replies keep the application/json content type.
Reply default_reply(const std::string& path) {
  if (path == "/check") return Reply(200, "", "text/plain");
  if (path == "/glossary") return Reply(200, "", "text/plain");
  if (path == "/auth/google")
    return Reply(200, R"({"token":"test-token","email":"tester@example.org"})");
  if (path == "/transcribe") return Reply(200, R"({"segments":[]})");
  if (path == "/summarize") return Reply(200, R"({"markdown":""})");
  return Reply(404, "", "text/plain");
}

// httplib keeps the connection's socket to itself; find it by its two ends so that a reply can
// be dropped. shutdown() (not close) leaves the descriptor to httplib, which closes it later.
void shut_connection(int local_port, int remote_port) {
  // Tries descriptors 3 to 4095, skipping standard input, output and error. Anything that is not a
  // connected IPv4 socket fails getsockname, the family check or getpeername and is passed over.
  // If no descriptor matches, nothing is shut.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        local.sin_family != AF_INET)
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) continue;
    // getsockname gives ports in network order, hence ntohs. Both ends are compared because every
    // accepted connection shares the listening port as its local port.
    if (ntohs(local.sin_port) == local_port && ntohs(remote.sin_port) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

// Counts every matching entry, so a header sent twice gives 2. This tells a repeated header apart
// from a single one, which header() cannot.
std::size_t RecordedRequest::header_count(const std::string& name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); }));
}

// First match in stored order, which is sorted by name; an empty string when there is none.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (iequal(key, name)) return value;
  return {};
}

// State shared by httplib's worker threads and the test thread. mutex guards stopping, scripts,
// served and log. changed is notified both when a request is logged and when stopping is set, so
// any waiter wakes for either.
struct TestBackend::Impl {
  std::unique_ptr<httplib::Server> server_holder;
  // A reference into server_holder; it is bound correctly only because server_holder is declared,
  // and so initialised, first.
  httplib::Server& server;
  bool tls = false;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, std::vector<Reply>> scripts;
  std::map<std::string, std::size_t> served;  // replies used per path
  std::vector<RecordedRequest> log;

  explicit Impl(std::unique_ptr<httplib::Server> s, bool with_tls)
      : server_holder(std::move(s)), server(*server_holder), tls(with_tls) {}

  // Called with mutex held. The index is min(n, size-1): for a script {A, B}, requests get A, B,
  // B, B as n runs 0, 1, 2, 3. Unscripted paths never touch served.
  Reply next_reply(const std::string& path) {
    auto it = scripts.find(path);
    if (it == scripts.end() || it->second.empty()) return default_reply(path);
    std::size_t& n = served[path];
    Reply reply = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return reply;
  }

  // The request is logged before its reply is chosen, so delayed and dropped requests still appear
  // in requests().
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos)
      record.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params)
      record.params.emplace(k, v);
    // httplib keeps headers in a sorted multimap; its order is that of the names, which is
    // enough for counting and looking up. REMOTE_ADDR and friends are its own additions.
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        record.headers.emplace_back(k, v);
    record.body = req.body;
    record.remote_port = req.remote_port;

    // Logging and picking the reply under one lock keeps reply order equal to log order. wait_for
    // releases the mutex while delaying, so other requests go on. stop() ends the wait through the
    // stopping predicate.
    Reply reply;
    {
      std::unique_lock lock(mutex);
      log.push_back(std::move(record));
      reply = next_reply(req.path);
      changed.notify_all();
      if (reply.delay.count() > 0) changed.wait_for(lock, reply.delay, [this] { return stopping; });
    }

    // The handler returns with no reply set, and the shut socket sends the client nothing.
    if (reply.drop == Reply::Drop::before_reply) {
      shut_connection(req.local_port, req.remote_port);
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers)
      res.set_header(k, v);
    // Content-Length announces the whole body, but only half is written. For 10 bytes, 5 are sent;
    // for a 1-byte body, half is 0 and nothing is written. The stall variant then blocks, mutex
    // released, until stop().
    if (reply.drop == Reply::Drop::mid_body || reply.drop == Reply::Drop::stall_mid_body) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      std::size_t half = body->size() / 2;
      bool stall = reply.drop == Reply::Drop::stall_mid_body;
      res.set_content_provider(
          body->size(), reply.content_type,
          [this, body, half, stall](std::size_t, std::size_t, httplib::DataSink& sink) {
            if (half > 0) sink.write(body->data(), half);
            if (stall) {
              std::unique_lock lock(mutex);
              changed.wait(lock, [this] { return stopping; });
            }
            return false;  // ends the connection short of Content-Length
          });
      return;
    }
    // One byte per call at the given offset, then a pause of interval. wait_for returns true once
    // stopping is set, and the negation ends the body. A failed write, such as a client that left,
    // ends it too.
    if (reply.drip.count() > 0) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_content_provider(body->size(), reply.content_type,
                               [this, body, interval = reply.drip](std::size_t offset, std::size_t,
                                                                   httplib::DataSink& sink) {
                                 if (!sink.write(body->data() + offset, 1)) return false;
                                 std::unique_lock lock(mutex);
                                 return !changed.wait_for(lock, interval,
                                                          [this] { return stopping; });
                               });
      return;
    }
    // sent persists across calls through its shared pointer. A 150 KiB body goes out as 64, 64 and
    // 22 KiB, then done(); an empty body calls done() at once.
    if (reply.chunked) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      auto sent = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(
          reply.content_type, [body, sent](std::size_t, httplib::DataSink& sink) {
            const std::size_t n = std::min<std::size_t>(64 * 1024, body->size() - *sent);
            if (n == 0) {
              sink.done();
              return true;
            }
            if (!sink.write(body->data() + *sent, n)) return false;
            *sent += n;
            return true;
          });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  }
};

// A null server makes the delegating constructor create a plain httplib::Server.
TestBackend::TestBackend() : TestBackend(std::unique_ptr<httplib::Server>(), false) {}

TestBackend::TestBackend(const ServerCertificate& tls)
    : TestBackend(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str()), true) {}

TestBackend::TestBackend(std::unique_ptr<httplib::Server> server, bool tls)
    : impl_(std::make_unique<Impl>(server ? std::move(server) : std::make_unique<httplib::Server>(),
                                   tls)) {
  // httplib writes without MSG_NOSIGNAL: a reply to a client that went away must not end the
  // test program.
  std::signal(SIGPIPE, SIG_IGN);
  // The same handler serves all six methods on every path. Scripts are keyed by path only, so the
  // method never changes the reply.
  auto& s = impl_->server;
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // Large uploads (whole recordings) must not be refused.
  s.set_payload_max_length(1ull << 31);
  // A client that reuses its connections keeps them (httplib closes after 5 requests otherwise).
  s.set_keep_alive_max_count(100000);
  // stop() waits for idle keep-alive connections to time out: keep that wait short.
  s.set_keep_alive_timeout(1);
  // Each open connection holds a worker: enough for a processing run's parallel pieces plus
  // the other clients of a test.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Picks a free port. A failed bind leaves it non-positive, so the wait loop below stops at once
  // instead of waiting for a loop that never starts.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // listen_after_bind accepts from the already listening socket; wait until the loop runs.
  while (!impl_->server.is_running() && impl_->port > 0)
    std::this_thread::yield();
}

// stop() is idempotent: after the first call the thread is no longer joinable.
TestBackend::~TestBackend() {
  stop();
}

// stopping is set and broadcast before server.stop(). Otherwise, handlers blocked in a delay,
// stall or drip would hold their workers, and join would wait for them.
void TestBackend::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

int TestBackend::port() const {
  return impl_->port;
}

std::string TestBackend::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// served is reset even when replacing, so a new list starts from its first reply on the next
// request. An empty list erases the script, restoring the default.
void TestBackend::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->served[path] = 0;
  if (replies.empty())
    impl_->scripts.erase(path);
  else
    impl_->scripts[path] = std::move(replies);
}

// Returns a copy made under the lock, so callers can iterate while requests keep arriving.
std::vector<RecordedRequest> TestBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> TestBackend::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

void TestBackend::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// Counts the log as it stands: after clear_requests(), n counts from zero again. n = 0 returns
// true at once; a timeout returns false.
bool TestBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

}  // namespace talvenix::test
