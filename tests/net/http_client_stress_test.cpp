// Many requests from four threads through one client, as a processing run sends its pieces,
// against a backend that drops and closes connections: every request ends in one of the
// outcomes its reply calls for, nothing crashes, and no connection is used by two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "support/env_guard.hpp"
#include "support/test_backend.hpp"

namespace talvenix::net {
namespace {

using test::Reply;

enum class Kind { ok, closes, dropped, cut };

Kind kind_of(std::size_t i) {
  switch (i % 6) {
    case 0:
    case 1:
      return Kind::ok;
    case 2:
    case 3:
      return Kind::closes;
    case 4:
      return Kind::dropped;
    default:
      return Kind::cut;
  }
}

TEST(HttpClientStress, FourThreadsAThousandRequestsWithDroppedAndClosedConnections) {
  test::EnvGuard env;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
    env.set(name, std::nullopt);
  constexpr std::size_t kThreads = 4, kEach = 250, kRequests = kThreads * kEach;
  const std::string kBody = R"({"segments":[]})";

  // Replies go out in arrival order. curl sends a request again, once, on a fresh connection
  // when a kept connection died before any reply: a dropped reply may be used up that way, so
  // the script is longer than the number of calls.
  std::vector<Reply> script;
  for (std::size_t i = 0; i < 2 * kRequests; ++i) {
    switch (kind_of(i)) {
      case Kind::ok:
        script.push_back(Reply(200, kBody));
        break;
      case Kind::closes:
        script.push_back(Reply(200, kBody).with_header("Connection", "close"));
        break;
      case Kind::dropped:
        script.push_back(Reply(200, kBody).with_drop(Reply::Drop::before_reply));
        break;
      case Kind::cut:
        script.push_back(Reply(200, std::string(4000, 'x')).with_drop(Reply::Drop::mid_body));
        break;
    }
  }
  test::TestBackend backend;
  backend.script("/transcribe", script);
  auto client = http_client();
  ASSERT_TRUE(client) << client.error().full();
  const std::string url = backend.base_url() + "/transcribe";

  std::atomic<std::size_t> ok{0}, cut{0}, send_failed{0}, other{0};
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < kEach; ++i) {
          auto reply = client->send(Request::post(url).bearer("tok").body(
              std::string(3000, static_cast<char>('a' + t)), "text/plain"));
          if (!reply) {
            bool named = reply.error().outer() == "error sending request for url (" + url + ")";
            ++(named ? send_failed : other);
          } else if (reply->status() == 200 && reply->text() && *reply->text() == kBody) {
            ++ok;
          } else if (reply->status() == 200 && !reply->bytes()) {
            ++cut;
          } else {
            ++other;
          }
        }
      });
  }

  auto seen = backend.requests("/transcribe");
  ASSERT_GE(seen.size(), kRequests);
  std::size_t served[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < seen.size(); ++i)
    ++served[static_cast<int>(kind_of(i))];
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(ok + cut + send_failed, kRequests);
  EXPECT_EQ(ok, served[static_cast<int>(Kind::ok)] + served[static_cast<int>(Kind::closes)]);
  EXPECT_EQ(cut, served[static_cast<int>(Kind::cut)]);
  // Every dropped reply either failed its call or was followed by curl's one fresh attempt.
  EXPECT_EQ(send_failed + (seen.size() - kRequests), served[static_cast<int>(Kind::dropped)]);
  for (const auto& r : seen) {
    ASSERT_EQ(r.body.size(), 3000u);
    ASSERT_EQ(r.body.find_first_not_of(r.body[0]), std::string::npos) << "bodies mixed up";
  }
}

}  // namespace
}  // namespace talvenix::net
