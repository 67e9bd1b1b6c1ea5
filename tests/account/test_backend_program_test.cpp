// The backend stand-in as a program: started the way a script starts it, scripted from a file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "net/http_client.hpp"
#include "support/child_process.hpp"

namespace talvenix::account {
namespace {

namespace fs = std::filesystem;

// Each test run gets a fresh folder from mkdtemp for the backend program's script, its package
// file and its request log.
TEST(TestBackendProgram, ServesItsScriptAndLogsEveryRequest) {
  // mkdtemp fills in the trailing XXXXXX in place, so once the call succeeds, pattern holds the
  // new folder's path.
  std::string pattern = (fs::temp_directory_path() / "talvenix-backend-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path dir = pattern;
  // The explicit length 3 keeps the leading NUL byte, which construction from a plain C string
  // would stop at. The bytes() check below compares against the same three bytes.
  std::ofstream(dir / "package.bin", std::ios::binary) << std::string("\x00\x01\xff", 3);
  // Each path maps to a list of answers given in order: the first post to /check gets 401 and the
  // second gets 200, which the two sends below rely on.
  std::ofstream(dir / "script.json")
      << R"({"/check": [{"status": 401}, {"status": 200, "body": "ok", "content_type": "text/plain"}],
             "/pkg/talvenix": [{"body_file": "package.bin", "content_type": "application/octet-stream",
                                "headers": {"X-Test": "1"}}]})";

  std::string program =
      std::string(std::getenv("TALVENIX_BINARY_DIR")) + "/tests/support/talvenix-test-backend";
  test::ChildWithFirstLine backend(
      {program, "--script", (dir / "script.json").string(), "--log", (dir / "log.jsonl").string()});
  // The first line the program prints is read as the port it listens on.
  std::string base = "http://127.0.0.1:" + backend.line();

  auto client = net::http_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->send_for_status(net::Request::post(base + "/check").bearer("t")).value_or(0),
            401);
  auto second = client->send(net::Request::post(base + "/check"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status(), 200);
  EXPECT_EQ(*second->text(), "ok");
  auto package = client->send(net::Request::get(base + "/pkg/talvenix"));
  ASSERT_TRUE(package);
  EXPECT_EQ(*package->bytes(), std::string("\x00\x01\xff", 3));
  EXPECT_EQ(package->header("X-Test"), "1");
  EXPECT_EQ(client->send(net::Request::get(base + "/glossary"))->status(), 200);  // a default
  EXPECT_EQ(client->send(net::Request::get(base + "/update/latest.json"))->status(), 404);

  // Every request appears in the log, one JSON line each.
  std::string text;
  // The log is written by the other process, so it is polled up to 100 times, 50 ms apart (about 5
  // s), until it has five lines, one for each request sent above.
  for (int i = 0; i < 100; ++i) {
    text = files::read_file(dir / "log.jsonl").value_or("");
    if (std::count(text.begin(), text.end(), '\n') >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_NE(text.find(R"("Authorization":"Bearer t")"), std::string::npos) << text;

  // stop's result is read as a waitpid status: the program must have exited by itself with code 0.
  int status = backend.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace talvenix::account
