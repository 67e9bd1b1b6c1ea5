// A small HTTP CONNECT proxy on 127.0.0.1 with a free port, for clients that reach the backend
// through https_proxy.
//
//   test::ConnectProxy proxy;                                   // relays every tunnel
//   test::ConnectProxy broken(test::ConnectProxy::Tunnel::breaks);
//   env.set("https_proxy", proxy.url());
//   ... run the code ...
//   proxy.connects();                                           // "127.0.0.1:4431", ...
//
// Each CONNECT is answered "HTTP/1.1 200 Connection established"; a working tunnel then relays
// bytes both ways until either side closes, a breaking one closes the connection at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace talvenix::test {

class ConnectProxy {
 public:
  enum class Tunnel { relays, breaks };

  explicit ConnectProxy(Tunnel tunnel = Tunnel::relays);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>": what https_proxy is set to.
  std::string url() const;
  // The targets of the CONNECT requests so far, in arrival order.
  std::vector<std::string> connects() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenix::test
