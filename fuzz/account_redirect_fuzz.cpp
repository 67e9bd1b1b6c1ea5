// libFuzzer target: the redirect server's reading of one received request and query_param.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/redirect_server.hpp"
#include "base/text.hpp"

namespace {

constexpr std::string_view kState = "AbC-._~0123456789xyzXYZq";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using talvenix::account::query_param;
  using talvenix::account::read_redirect_request;
  using Kind = talvenix::account::RedirectRequest::Kind;

  // The whole input as a received request (the server never looks past 4096 bytes).
  auto request = read_redirect_request(bytes.substr(0, 4096), kState);
  check(talvenix::text::is_valid_utf8(request.code));
  check(request.kind == Kind::proceed || request.code.empty());

  // The first byte splits the rest into a parameter name and a query.
  if (!bytes.empty()) {
    std::size_t name_len =
        std::min<std::size_t>(static_cast<std::uint8_t>(bytes[0]) % 16, bytes.size() - 1);
    std::string_view name = bytes.substr(1, name_len), query = bytes.substr(1 + name_len);
    auto value = query_param(query, name);
    if (value) {
      check(talvenix::text::is_valid_utf8(*value));
      check(value->size() <= query.size());
    }
  }
  return 0;
}
