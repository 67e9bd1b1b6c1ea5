#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.hpp"
#include "platform/linux/posix.hpp"

namespace talvenix::platform {

namespace {

// The default argument reads errno when called, so call this right after the failing call, before
// anything else can change errno.
std::unexpected<Error> socket_error(int e = errno) {
  return fail(files::os_error_text(e));
}

// Reads the status flags and writes them back with only O_NONBLOCK changed, so the other flags are
// kept.
Result<void> set_nonblocking_flag(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return socket_error();
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) < 0) return socket_error();
  return {};
}

}  // namespace

// Connection i is polled in fds[i]; the listener, when given, takes the last slot.
Result<LoopbackInput> wait_for_input(const LoopbackListener* listener,
                                     std::span<const LoopbackConnection* const> connections,
                                     std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.reserve(connections.size() + 1);
  for (const LoopbackConnection* c : connections)
    fds.push_back(pollfd{posix::fd(c->handle_), POLLIN, 0});
  if (listener) fds.push_back(pollfd{posix::fd(listener->handle_), POLLIN, 0});
  // Clamps the wait to between 0 and 2^30 ms so it fits poll's int: -5 ms becomes 0, which returns
  // at once, and 2^31 ms becomes 1073741824.
  const int wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
      0, std::min<std::chrono::milliseconds::rep>(timeout.count(), 1 << 30)));
  // After a signal, poll starts again with the full wait, so signals can stretch the total time.
  if (posix::retry_on_eintr([&] { return ::poll(fds.data(), fds.size(), wait_ms); }) < 0)
    return socket_error();
  LoopbackInput input;
  input.connections.reserve(connections.size());
  // Any revents counts, POLLHUP and POLLERR included, so a closed or failed connection reads as
  // ready and its next receive shows why.
  for (std::size_t i = 0; i < connections.size(); ++i)
    input.connections.push_back(fds[i].revents != 0);
  // The short-circuit matters: with no listener and no connections fds is empty and back() must
  // not be read.
  input.listener = listener && fds.back().revents != 0;
  return input;
}

Result<void> LoopbackConnection::set_blocking() {
  return set_nonblocking_flag(posix::fd(handle_), false);
}

Result<void> LoopbackConnection::set_receive_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us; zero means receives never time out, and one that does time
  // out fails like any other error.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(posix::fd(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return socket_error();
  return {};
}

// Returns 0 once the peer has closed its end.
Result<std::size_t> LoopbackConnection::receive_once(std::span<char> buffer) {
  const ssize_t n = posix::retry_on_eintr(
      [&] { return ::recv(posix::fd(handle_), buffer.data(), buffer.size(), 0); });
  if (n < 0) return socket_error();
  return static_cast<std::size_t>(n);
}

// send may take only part of the bytes, so the sent prefix is dropped and the rest sent again.
// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
Result<void> LoopbackConnection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = posix::retry_on_eintr(
        [&] { return ::send(posix::fd(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n < 0) return socket_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void LoopbackListener::close() {
  handle_ = files::Handle();
}

Result<LoopbackListener> LoopbackListener::open(std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socket_error();
  // The listener takes the descriptor at once, so each early return below gives it up with the
  // listener.
  LoopbackListener listener{files::Handle(fd)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only clients on the same host can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return socket_error();
  if (::listen(fd, backlog) != 0) return socket_error();
  // Reads back the bound port, which differs from `port` when 0 asked the kernel to choose one.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return socket_error();
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

Result<void> LoopbackListener::set_nonblocking() {
  return set_nonblocking_flag(posix::fd(handle_), true);
}

// SOCK_CLOEXEC keeps accepted sockets out of child processes; on a blocking listener this call
// waits for a client.
Result<std::optional<LoopbackConnection>> LoopbackListener::try_accept() {
  const int fd = posix::retry_on_eintr(
      [&] { return ::accept4(posix::fd(handle_), nullptr, nullptr, SOCK_CLOEXEC); });
  if (fd >= 0) return std::optional<LoopbackConnection>(LoopbackConnection(files::Handle(fd)));
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<LoopbackConnection>();
  return socket_error();
}

}  // namespace talvenix::platform
