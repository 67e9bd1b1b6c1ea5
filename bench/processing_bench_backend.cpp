// The backend of the processing benchmark: answers at once and throws every request body away
// as it arrives, through one buffer per connection, so that the run measured pays for nothing
// the real backend would not. Plain sockets: a general HTTP server reading small slices would be
// the slowest part of the measurement. A request that asks "Expect: 100-continue" (as libcurl
// does by default for a large body) gets its interim answer at once instead of making the client
// wait for it. Prints its port and a line feed, then serves until standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_socket.hpp"

namespace {

using talvenix::test::send_all;

std::string reply_for(std::string_view path) {
  std::string body;
  std::string type = "application/json";
  if (path.starts_with("/transcribe"))
    body = R"({"segments":[{"start":1,"end":2,"text":"안녕하세요"}]})";
  else if (path.starts_with("/summarize"))
    body = R"({"markdown":"# 회의록"})";
  else if (path.starts_with("/glossary"))
    type = "text/plain";
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The value of a header in a head already in lower case, without its surrounding blanks.
std::string_view header_value(std::string_view lower_head, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ":";
  auto at = lower_head.find(key);
  if (at == std::string_view::npos) return {};
  auto value = lower_head.substr(at + key.size());
  value = value.substr(0, value.find("\r\n"));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  return value;
}

void serve(int fd) {
  std::vector<char> buffer(1 << 20);
  std::string pending;  // bytes of the next request's head
  while (true) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return ::close(fd), void();
      pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    std::string head = pending.substr(0, end + 2);
    std::string lower = lower_case(head);
    std::uint64_t left =
        std::strtoull(std::string(header_value(lower, "content-length")).c_str(), nullptr, 10);
    std::size_t extra = pending.size() - (end + 4);
    std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(left, extra));
    left -= used;
    pending.erase(0, end + 4 + used);
    if (left > 0 && header_value(lower, "expect") == "100-continue" &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return ::close(fd), void();
    while (left > 0) {
      ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), left), 0);
      if (n <= 0) return ::close(fd), void();
      left -= static_cast<std::uint64_t>(n);
    }
    auto first_space = head.find(' ');
    auto second_space = head.find(' ', first_space + 1);
    if (!send_all(fd, reply_for(std::string_view(head).substr(first_space + 1,
                                                              second_space - first_space - 1))))
      return ::close(fd), void();
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  std::thread([listener] {
    while (true) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread(serve, fd).detach();
    }
  }).detach();
  std::cout << ntohs(addr.sin_port) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
