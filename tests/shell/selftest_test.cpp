// The program itself in self-test mode: `talvenix --selftest 2 TOKEN` with a real sound server
// (speech in the speakers, a tone in the microphone) and the test backend program.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "shell/shell_env.hpp"
#include "support/child_process.hpp"
#include "support/dbus_fixture.hpp"
#include "support/sound_server.hpp"

namespace talvenix::shell {
namespace {

namespace fs = std::filesystem;

// Reads the build tree's root from TALVENIX_BINARY_DIR on every call; both the program under test
// and the test backend are found below it.
fs::path binary_dir() {
  return std::getenv("TALVENIX_BINARY_DIR");
}

// exit_code stays -1 unless the program ended by itself, so a run killed at the deadline reads as
// -1; pid is kept so callers can rebuild the per-process folder name.
struct Run {
  int exit_code = -1;
  std::string out, err;
  pid_t pid = -1;
};

// Runs the program with extra environment entries, its output going to files; waits at most
// `limit` for it to end (then kills it).
Run run_program(const fs::path& folder, const std::vector<std::string>& args,
                const std::vector<std::string>& env, std::function<void()> while_running = {},
                std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto out_path = folder / "stdout.txt", err_path = folder / "stderr.txt";
  // O_CLOEXEC keeps these descriptors out of the child except as the duplicates made on 1 and 2,
  // which dup2 creates without the close-on-exec flag.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv = {(binary_dir() / "src/shell/talvenix").string()};
  argv.insert(argv.end(), args.begin(), args.end());

  // The child gets this process's whole environment with the caller's entries appended after it.
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e)
    env_texts.emplace_back(*e);
  env_texts.insert(env_texts.end(), env.begin(), env.end());
  // The char* arrays point into env_texts and argv, so those vectors must not change until
  // posix_spawn has run.
  std::vector<char*> envp, argp;
  for (auto& e : env_texts)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv)
    argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  Run run;
  // posix_spawn takes a path, not a name to search for, so argp[0] must be the full path built
  // from binary_dir.
  int rc = posix_spawn(&run.pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  ::close(err);
  // A failed spawn throws before any waiting, so Run is never returned with a pid that was not
  // started.
  if (rc != 0) throw std::runtime_error("cannot start talvenix");
  // Runs on the test thread while the program is alive, before the deadline starts counting.
  if (while_running) while_running();

  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polls every 20 ms instead of blocking, so the deadline can be enforced; WNOHANG returns 0
  // while the child is still running.
  while (::waitpid(run.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The output files are read only after the child has ended, so they hold all it wrote.
  run.out = test::slurp(out_path);
  run.err = test::slurp(err_path);
  return run;
}

// Splits on '\n' without keeping the separators; a final newline adds no empty line, but inner
// blank lines are kept. Example: "x\n\ny\n" gives {"x", "", "y"}, and "" gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // When no newline is left, end is npos and substr takes the rest of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The test backend program on a free port, logging every request as a JSON line.
class BackendProgram {
 public:
  // The members are initialised in declaration order: log_ must exist before command() uses it,
  // and url_ is built from the first line the backend prints, which is taken as its port.
  BackendProgram(const fs::path& folder, const nlohmann::json& script)
      : log_(folder / "requests.log"),
        program_(command(folder, script, log_)),
        url_("http://127.0.0.1:" + program_.line()) {}

  const std::string& url() const { return url_; }
  // The logged requests once at least `n` have been written.
  std::vector<nlohmann::json> requests(std::size_t n) const {
    std::vector<nlohmann::json> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (auto& line : lines_of(test::slurp(log_)))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }

 private:
  // Writes the script beside the log and gives the program's command line.
  static std::vector<std::string> command(const fs::path& folder, const nlohmann::json& script,
                                          const fs::path& log) {
    test::spit(folder / "script.json", script.dump());
    return {(binary_dir() / "tests/support/talvenix-test-backend").string(), "--script",
            (folder / "script.json").string(), "--log", log.string()};
  }

  fs::path log_;
  test::ChildWithFirstLine program_;
  std::string url_;
};

// Finds a header by name ignoring ASCII case, as HTTP header names are compared; the first match
// wins and an absent header gives "".
std::string header(const nlohmann::json& request, std::string name) {
  for (auto& [key, value] : request["headers"].items()) {
    // Names of different lengths cannot match, so the per-byte loop is skipped for them.
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(key[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return value.get<std::string>();
  }
  return "";
}

class SelfTest : public test::ShellTest {
 protected:
  // TMPDIR points at tmp, which must already exist, since the self-test refuses a temporary folder
  // that is missing.
  void SetUp() override {
    ShellTest::SetUp();
    fs::create_directories(tmp);
  }
  // The private home and XDG folders keep the program away from the user's real files; the backend
  // URL sends all its requests to the test backend.
  std::vector<std::string> environment(const std::string& backend_url) const {
    return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(),
            "XDG_DATA_HOME=" + data.string(), "TMPDIR=" + tmp.string(),
            "TALVENIX_BACKEND_URL=" + backend_url};
  }
  fs::path tmp = dir / "tmp";
};

TEST_F(SelfTest, RecordsPrintsAndRunsTheShortenedProcessing) {
  auto server = test::SoundServer::start();
  ASSERT_TRUE(server) << server.error().full();
  auto speech = dir / "speech.wav", tone = dir / "tone.wav";
  ASSERT_TRUE(
      test::make_speech(speech,
                        "안녕하세요 여러분, 오늘 회의를 시작하겠습니다. 겨울 캠프 이야기입니다. "
                        "포스터 시안과 인쇄소 견적을 차례로 보겠습니다."));
  ASSERT_TRUE(test::make_tone(tone, 440.0, 8.0));

  // Each path maps to a list of replies; the glossary reply is plain text, the others JSON that
  // the program is expected to pass through to its output.
  nlohmann::json script = {
      {"/glossary", {{{"body", "브레비노스탈\n겨울 캠프"}, {"content_type", "text/plain"}}}},
      {"/transcribe",
       {{{"body", R"({"segments":[{"start":0.0,"end":1.5,"text":"안녕하세요 여러분"}]})"}}}},
      {"/summarize", {{{"body", R"({"markdown":"# 회의록\n- 겨울 캠프 준비"})"}}}},
  };
  BackendProgram backend(dir.path(), script);
  auto env = environment(backend.url());
  // Adds the variables that make the program connect to this test's sound server.
  for (auto& [name, value] : (*server)->environment())
    env.push_back(name + "=" + value);

  // Both sinks are already playing when the program connects, so its streams get data at once.
  auto speaking = (*server)->play_async(test::SoundServer::Target::speakers, speech);
  auto humming = (*server)->play_async(test::SoundServer::Target::microphone, tone);
  ASSERT_TRUE(speaking && humming);
  // Gives both players time to start before the program opens its streams.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The "2" is taken as the length in seconds, matching the frame bounds checked below; TOKEN is
  // the credential the backend must see on every request.
  auto run = run_program(dir.path(), {"--selftest", "2", "TOKEN"}, env);
  speaking->kill();
  humming->kill();
  // Nothing below is meaningful if the run failed, so the output is shown and the test stops.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  auto lines = lines_of(run.out);
  // At least six lines: warnings, frames, two chunk-progress lines, and the folder, with the
  // transcript and minutes between.
  ASSERT_GE(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[0], "경고: []");
  std::smatch frames;
  ASSERT_TRUE(std::regex_match(lines[1], frames, std::regex(R"(프레임 나 (\d+) · 상대 (\d+))")))
      << lines[1];
  // About two seconds at 16 kHz each.
  for (int i : {1, 2}) {
    auto count = std::stoull(frames[i]);
    EXPECT_GT(count, 16000u) << lines[1];
    EXPECT_LT(count, 64000u) << lines[1];
  }
  // "조각 0/n" up to "조각 n/n", then the transcript, the minutes and the folder.
  std::smatch first;
  ASSERT_TRUE(std::regex_match(lines[2], first, std::regex(R"(조각 0/(\d+))"))) << lines[2];
  // total is the number of chunks, so progress lines run from 0/total to total/total.
  std::size_t total = std::stoul(first[1]);
  ASSERT_GE(total, 1u);
  for (std::size_t i = 1; i <= total; ++i)
    EXPECT_EQ(lines.at(2 + i), fmt::format("조각 {}/{}", i, total));
  std::string rest;
  // Collects everything after the last progress line and before the folder line, where transcript
  // and minutes appear in either order.
  for (std::size_t i = 3 + total; i + 1 < lines.size(); ++i)
    rest += lines[i] + "\n";
  EXPECT_NE(rest.find("안녕하세요 여러분"), std::string::npos) << rest;
  EXPECT_NE(rest.find("# 회의록\n- 겨울 캠프 준비\n"), std::string::npos) << rest;
  // The capture folder is named after the program's pid inside TMPDIR, so it is predictable from
  // the spawn.
  auto folder = tmp / fmt::format("talvenix-selftest-{}", run.pid);
  EXPECT_EQ(lines.back(), folder.string());
  EXPECT_TRUE(fs::exists(folder / "mic.wav"));
  EXPECT_TRUE(fs::exists(folder / "system.wav"));

  // What the backend saw: the token and the user agent everywhere, the fixed minutes inputs.
  auto requests = backend.requests(2 + total);
  std::size_t transcribes = 0;
  bool summarized = false;
  for (auto& r : requests) {
    EXPECT_EQ(header(r, "Authorization"), "Bearer TOKEN") << r["path"];
    // The adjacent string literals join at compile time, so the expected agent carries the version
    // the tests were built for.
    EXPECT_EQ(header(r, "User-Agent"), "Talvenix/" TALVENIX_TEST_VERSION) << r["path"];
    if (r["path"] == "/transcribe") ++transcribes;
    if (r["path"] == "/summarize") {
      summarized = true;
      // The summary request's body is logged as JSON text and must be parsed again to reach its
      // fields.
      auto body = nlohmann::json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["title"], "시험");
      EXPECT_EQ(body["date"], "2026-11-10");
      EXPECT_EQ(body["previousDate"], "2026-11-03");
      EXPECT_EQ(
          body["previous"],
          "- [ ] 겨울 캠프 포스터 시안 \u2014 나 \u00b7 수요일\n- [ ] 인쇄소 견적 세 곳 비교");
      EXPECT_EQ(body["glossary"], "브레비노스탈\n겨울 캠프");
    }
  }
  // The glossary is fetched before any chunk is sent for transcription.
  EXPECT_EQ(requests.at(0)["path"], "/glossary");
  EXPECT_EQ(transcribes, total);
  EXPECT_TRUE(summarized);
  // No meeting record anywhere.
  EXPECT_FALSE(fs::exists(data_root()));
}

// With PULSE_SERVER naming a socket that does not exist, starting the capture fails and the
// program stops with exit code 101, writing nothing to stdout.
TEST_F(SelfTest, WithoutASoundServerItStopsWith101) {
  auto env = environment("http://127.0.0.1:1");
  // XDG_RUNTIME_DIR is pointed at a missing folder too, so no default sound server socket can be
  // found instead.
  env.push_back("PULSE_SERVER=unix:" + (dir / "no-server").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
  auto run = run_program(dir.path(), {"--selftest", "1"}, env);
  EXPECT_EQ(run.exit_code, 101) << run.out << run.err;
  EXPECT_TRUE(run.err.starts_with("녹음 시작: ")) << run.err;
  EXPECT_EQ(run.out, "");
  // The folder was created by the capture all the same.
  EXPECT_TRUE(fs::is_directory(tmp / fmt::format("talvenix-selftest-{}", run.pid)));
}

// Both a missing folder and a regular file named by TMPDIR must stop the program before capture.
TEST_F(SelfTest, ATemporaryFolderThatIsNotThereIsAFatalStop) {
  // TMPDIR naming a missing folder, and naming a file.
  test::spit(dir / "a-file", "not a folder");
  for (const fs::path& temp : {dir / "missing", dir / "a-file"}) {
    auto env = environment("http://127.0.0.1:1");
    // Replaces only the TMPDIR entry, leaving the rest of the private environment as it is.
    for (auto& entry : env)
      if (entry.starts_with("TMPDIR=")) entry = "TMPDIR=" + temp.string();
    auto run = run_program(dir.path(), {"--selftest", "0"}, env);
    EXPECT_EQ(run.exit_code, 101) << temp << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with("녹음 시작: 임시 폴더를 쓸 수 없음: ")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // The program must not create the missing folder while trying to use it.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A single 0xff byte is not valid UTF-8; the argument must be refused before any capture folder is
// made.
TEST_F(SelfTest, AnArgumentThatIsNotUnicodeTextIsAFatalStop) {
  auto run = run_program(dir.path(), {"--selftest", "\xff"}, environment("http://127.0.0.1:1"));
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_FALSE(run.err.empty());
  EXPECT_FALSE(fs::exists(tmp / fmt::format("talvenix-selftest-{}", run.pid)));
}

}  // namespace
}  // namespace talvenix::shell
