// Loopback TCP sockets for the sign-in's redirect: a listener on 127.0.0.1 and the connections
// it accepts. Errors carry the system's socket error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/file_handle.hpp"

namespace talvenix::platform {

class LoopbackListener;
class LoopbackConnection;

// What has input after wait_for_input: for the listener, a connection waiting to be accepted; for
// a connection, bytes to read or a peer that closed it (a receive then returns at once).
struct LoopbackInput {
  bool listener = false;
  std::vector<bool> connections;  // in the order given
};

// Waits until the listener (unless it is null) or one of the connections has input, at most
// `timeout`; serves many connections side by side from one thread.
Result<LoopbackInput> wait_for_input(const LoopbackListener* listener,
                                     std::span<const LoopbackConnection* const> connections,
                                     std::chrono::milliseconds timeout);

// One accepted connection; closed when destroyed.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(files::Handle handle) : handle_(std::move(handle)) {}

  Result<void> set_blocking();
  Result<void> set_receive_timeout(std::chrono::milliseconds timeout);
  // One receive of at most buffer.size() bytes; returns the count (0 when the peer closed).
  Result<std::size_t> receive_once(std::span<char> buffer);
  // Writes all bytes (a peer that went away is an error, never a signal).
  Result<void> send_all(std::string_view bytes);

 private:
  friend Result<LoopbackInput> wait_for_input(const LoopbackListener*,
                                              std::span<const LoopbackConnection* const>,
                                              std::chrono::milliseconds);
  files::Handle handle_;
};

// A listening socket bound to 127.0.0.1; closed when destroyed.
class LoopbackListener {
 public:
  LoopbackListener(LoopbackListener&&) noexcept = default;
  LoopbackListener& operator=(LoopbackListener&&) = delete;

  // Binds 127.0.0.1 with a port the system chooses (0 asks for a free one) and listens.
  static Result<LoopbackListener> open(std::uint16_t port, int backlog);

  std::uint16_t port() const { return port_; }
  Result<void> set_nonblocking();
  // A waiting connection, nullopt when none is waiting (non-blocking mode), or the error.
  Result<std::optional<LoopbackConnection>> try_accept();
  void close();

 private:
  friend Result<LoopbackInput> wait_for_input(const LoopbackListener*,
                                              std::span<const LoopbackConnection* const>,
                                              std::chrono::milliseconds);
  explicit LoopbackListener(files::Handle handle) : handle_(std::move(handle)) {}
  files::Handle handle_;
  std::uint16_t port_ = 0;
};

}  // namespace talvenix::platform
