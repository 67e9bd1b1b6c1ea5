// A backend whose /transcribe reply depends on which piece arrives, for runs in which one piece
// out of several concurrent ones must fail. Real HTTP on 127.0.0.1, like the shared test backend,
// which answers in arrival order and so cannot single out a piece sent at the same time as others.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvenix::test {

class PieceBackend {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  // Given the request body (the piece's base64 text), the reply to send.
  using Pick = std::function<Answer(const std::string& body)>;

  explicit PieceBackend(Pick pick) : pick_(std::move(pick)) {
    std::signal(SIGPIPE, SIG_IGN);
    server_.Get("/glossary", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
    server_.Post("/summarize", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"markdown":"# 회의록"})", "application/json");
    });
    server_.Post("/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(req.body);
        arrived_.notify_all();
      }
      Answer a = pick_(req.body);
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    server_.set_payload_max_length(1ull << 31);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::yield();
    ::setenv("TALVENIX_BACKEND_URL", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }
  ~PieceBackend() {
    server_.stop();
    thread_.join();
    ::unsetenv("TALVENIX_BACKEND_URL");
  }
  PieceBackend(const PieceBackend&) = delete;
  PieceBackend& operator=(const PieceBackend&) = delete;

  // Waits until n /transcribe requests have arrived (true) or the time is up (false).
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return bodies_.size() >= n; });
  }

  // The /transcribe bodies in arrival order.
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  Pick pick_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> bodies_;
};

}  // namespace talvenix::test
