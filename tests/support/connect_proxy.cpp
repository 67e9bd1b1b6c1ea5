#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <string_view>
#include <thread>

#include "support/loopback_socket.hpp"

namespace talvenix::test {

namespace {

// A connection to 127.0.0.1:<port> of "host:port" (the proxy serves only the loopback), or -1.
int connect_to(std::string_view target) {
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return -1;
  int port = 0;
  auto digits = target.substr(colon + 1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc())
    return -1;
  return connect_loopback(port);
}

}  // namespace

struct ConnectProxy::Impl {
  Tunnel tunnel;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::vector<std::thread> connections;
  std::vector<std::string> targets;

  void accept_loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex);
      connections.emplace_back([this, client] { serve(client); });
    }
  }

  // Reads the request head, opens the tunnel and relays (or breaks it).
  void serve(int client) {
    std::string head;
    char buf[16384];
    // Reading stops at the blank line ending the head, after 64 KiB, on stop, or when the client
    // closes or fails.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string_view line(head);
    line = line.substr(0, line.find("\r\n"));
    if (!line.starts_with("CONNECT ")) {
      send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      ::close(client);
      return;
    }
    std::string target(line.substr(8, line.find(' ', 8) - 8));
    {
      std::lock_guard lock(mutex);
      targets.push_back(target);
    }
    int upstream = connect_to(target);
    if (upstream < 0) {
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(client);
      return;
    }
    send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (tunnel == Tunnel::breaks) {
      ::close(upstream);
      ::close(client);
      return;
    }
    // Whatever came after the head already belongs to the tunnel.
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    bool open = send_all(upstream, rest);
    while (open && !stopping) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      // Each ready side is read once and its bytes go to the other side. A zero read or a failed
      // send closes both directions.
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && send_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
    ::close(upstream);
    ::close(client);
  }
};

// The port is left at zero so the system picks a free one, and getsockname reads it back. If any
// step fails, the port stays 0 and no acceptor runs.
ConnectProxy::ConnectProxy(Tunnel tunnel) : impl_(std::make_unique<Impl>()) {
  impl_->tunnel = tunnel;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(fd, 128) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    impl_->listener = fd;
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
  } else if (fd >= 0) {
    ::close(fd);
  }
}

// The acceptor is joined first so that no new connection thread can be added while the list is
// swapped out and joined.
ConnectProxy::~ConnectProxy() {
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections)
    t.join();
  if (impl_->listener >= 0) ::close(impl_->listener);
}

int ConnectProxy::port() const {
  return impl_->port;
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy taken under the lock, since serving threads append to the list concurrently.
std::vector<std::string> ConnectProxy::connects() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace talvenix::test
