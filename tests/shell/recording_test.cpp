// The recording commands, the close guard and keep-awake with a real sound server, a mock logind
// on a private bus, and the test backend for the processing run that follows a stop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/files.hpp"
#include "base/json.hpp"
#include "shell/shell_env.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"
#include "support/dbus_fixture.hpp"
#include "support/meeting_record.hpp"
#include "support/sound_server.hpp"
#include "support/test_backend.hpp"

namespace talvenix::shell {
namespace {

using test::call;
using test::Outcome;

json::Value parse(const std::string& text) {
  return json::Value::parse(text);
}

class Recording : public test::ShellTest {
 protected:
  static void SetUpTestSuite() {
    auto started = test::SoundServer::start();
    ASSERT_TRUE(started) << started.error().full();
    server = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_NE(server, nullptr);
    for (auto& [name, value] : server->environment())
      env.set(name, value);
    env.set("TALVENIX_BACKEND_URL", backend.base_url());
    bus.start_mock("org.freedesktop.login1", {"--template", "logind"});
    env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    app = make_app(host, options());
  }
  void TearDown() override {
    if (app) {
      call(*app, "stop_recording");
      wait_for_tasks(*app);
    }
  }

  AppOptions options() const {
    AppOptions o = default_app_options();
    o.update_endpoint = backend.base_url() + "/update/latest.json";
    o.update_pubkey = signer.pubkey();
    o.allow_plain_http = true;
    o.executable = dir / "bin-talvenix";
    return o;
  }

  std::vector<std::string> inhibitors() const {
    GVariant* r = bus.call("org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
    std::vector<std::string> out;
    if (!r) return out;
    GVariantIter* iter = nullptr;
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    g_variant_get(r, "(a(ssssuu))", &iter);
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
      out.push_back(fmt::format("{}|{}|{}|{}", what, who, why, mode));
    g_variant_iter_free(iter);
    g_variant_unref(r);
    return out;
  }
  bool wait_for_inhibitors(std::size_t n) const {
    for (int i = 0; i < 400; ++i) {
      if (inhibitors().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  json::Value status() { return parse(call(*app, "status").text); }

  // Waits for the processing run of `id` to end ("done" or "error" in a "meeting" event).
  bool wait_for_processing_end(const std::string& id) {
    return host.wait([&](const auto& events) {
      for (auto& [name, payload] : events) {
        if (name != "meeting") continue;
        auto meta = parse(payload);
        if (meta["id"] == id && (meta["status"] == "done" || meta["status"] == "error"))
          return true;
      }
      return false;
    });
  }

  static inline test::SoundServer* server = nullptr;
  test::TestBackend backend;
  test::PrivateBus bus;
  test::SigningKey signer{dir / "signer"};
  test::RecordingHost host;
  std::unique_ptr<App, void (*)(App*)> app{nullptr, nullptr};
};

TEST_F(Recording, StartStatusCloseAndStop) {
  auto started = call(*app, "start_recording", {{"title", "  주간/회의  "}});
  const auto after_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(started.resolved) << started;
  auto meta = parse(started.text);
  const std::string id = meta["id"];
  const std::string stamp = meta["started"];
  // One reading of the clock gives both the id and `started`.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{4}-\d\d-\d\d \d{4} 주간회의)"))) << id;
  EXPECT_TRUE(std::regex_match(
      stamp,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
      << stamp;
  EXPECT_EQ(id.substr(0, 15),
            stamp.substr(0, 10) + " " + stamp.substr(11, 2) + stamp.substr(14, 2));
  EXPECT_EQ(meta["title"], "주간회의");
  EXPECT_EQ(meta["seconds"], 0);
  EXPECT_EQ(meta["status"], "recording");
  EXPECT_EQ(meta["stage"], "");
  EXPECT_EQ(meta["error"], "");
  EXPECT_EQ(meta["warnings"], json::Value::array());
  auto on_disk = store::read_meta(id);
  ASSERT_TRUE(on_disk);
  std::string disk_text;
  store::write_meta_json(*on_disk, disk_text);
  EXPECT_EQ(disk_text, started.text);
  EXPECT_TRUE(host.events().empty());  // no "meeting" event at the start

  // Keep-awake while recording.
  EXPECT_EQ(inhibitors(), std::vector<std::string>{"sleep:idle|Talvenix|회의 녹음|block"});

  // A tone in the microphone shows in the meter; once it has ended, the second of two readings
  // gives 0.0 again.
  auto tone = dir / "tone.wav";
  ASSERT_TRUE(test::make_tone(tone, 440.0, 0.5));
  // A sink that was idle may take a moment to deliver its first block: play until it shows.
  json::Value first;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(server->play(test::SoundServer::Target::microphone, tone));
    first = status();
    if (first["mic"].is_number() && first["mic"].get<double>() > 0.1) break;
  }
  EXPECT_EQ(first["recording"], true);
  EXPECT_EQ(first["mic_ok"], true);
  EXPECT_EQ(first["sys_ok"], true);
  EXPECT_GT(first["mic"].get<double>(), 0.1);
  // Once the tone has drained (two quiet readings in a row), the next reading gives 0.0 as well.
  for (int quiet = 0, i = 0; quiet < 2 && i < 100; ++i) {
    quiet = status()["mic"] == 0.0 ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_until(after_start + std::chrono::milliseconds(1100));
  auto second = status();
  EXPECT_EQ(second["mic"].get<double>(), 0.0);
  EXPECT_EQ(second["sys"].get<double>(), 0.0);
  EXPECT_GE(second["seconds"].get<std::uint64_t>(), 1u);

  // A second start is refused and leaves the running recording alone.
  const std::string meta_before = test::slurp(store::meeting_dir(id) / "meta.json");
  auto again = call(*app, "start_recording", {{"title", "다른 회의"}});
  EXPECT_FALSE(again.resolved);
  EXPECT_EQ(again.text, "이미 녹음 중");
  EXPECT_EQ(test::slurp(store::meeting_dir(id) / "meta.json"), meta_before);
  EXPECT_EQ(status()["recording"], true);

  // Every close request during the recording is refused and announced.
  EXPECT_FALSE(close_guard(*app, "main"));
  EXPECT_FALSE(close_guard(*app, "main"));
  EXPECT_EQ(host.events(), (std::vector<std::pair<std::string, std::string>>{
                               {"close-blocked", "null"}, {"close-blocked", "null"}}));

  auto stopped = call(*app, "stop_recording");
  ASSERT_TRUE(stopped.resolved) << stopped;
  auto record = parse(stopped.text);
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["started"], stamp);
  EXPECT_EQ(record["status"], "processing");
  EXPECT_GE(record["seconds"].get<std::uint64_t>(), 1u);
  EXPECT_LE(record["seconds"].get<std::uint64_t>(), 30u);
  EXPECT_TRUE(record["warnings"].is_array());
  EXPECT_EQ(record["stage"], "");
  EXPECT_TRUE(wait_for_inhibitors(0));  // released on stop
  EXPECT_TRUE(close_guard(*app, "main"));
  EXPECT_TRUE(std::filesystem::file_size(store::meeting_dir(id) / "mic.wav") > 44);

  // The processing run starts on its own and ends with a "meeting" event.
  EXPECT_TRUE(wait_for_processing_end(id));
  EXPECT_FALSE(backend.requests("/glossary").empty());
  wait_for_tasks(*app);

  auto idle = call(*app, "stop_recording");
  EXPECT_FALSE(idle.resolved);
  EXPECT_EQ(idle.text, "녹음 중이 아님");
  EXPECT_EQ(call(*app, "status").text,
            R"({"recording":false,"seconds":0,"mic":0.0,"sys":0.0,"mic_ok":false,"sys_ok":false})");
}

TEST_F(Recording, StoppingAtOnceGivesZeroSeconds) {
  auto started = call(*app, "start_recording", {{"title", "/:*"}});  // only removed characters
  auto after_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(started.resolved) << started;
  auto meta = parse(started.text);
  EXPECT_TRUE(
      std::regex_match(meta["id"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d{4})")));
  EXPECT_EQ(meta["title"], "");
  auto stopped = parse(call(*app, "stop_recording").text);
  // Whole seconds, truncated: 0 unless this machine stalled for a second in between.
  if (std::chrono::steady_clock::now() - after_start < std::chrono::milliseconds(900)) {
    EXPECT_EQ(stopped["seconds"], 0);
  }
  EXPECT_EQ(stopped["status"], "processing");
  auto on_disk = store::read_meta(meta["id"].get<std::string>());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->status, "processing");
  EXPECT_EQ(on_disk->warnings, stopped["warnings"].get<std::vector<std::string>>());
  wait_for_processing_end(meta["id"]);
}

TEST_F(Recording, ANewIdNeverTakesTheFolderOfAnEarlierMeeting) {
  // Earlier meetings in this minute and the next two, so that a minute that turns over during
  // the test still meets one of them.
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  for (int m = 0; m < 3; ++m) {
    auto t = std::chrono::system_clock::to_time_t(now + std::chrono::minutes(m));
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H%M 회의", &local);
    store::write_meta(test::meeting_record(text, "done", "회의", 5, "2026-01-01T00:00:00+00:00"));
    test::spit(store::meeting_dir(text) / "mic.wav", "earlier recording");
    taken.push_back(text);
  }
  auto started = call(*app, "start_recording", {{"title", "회의"}});
  ASSERT_TRUE(started.resolved) << started;
  std::string id = parse(started.text)["id"];
  EXPECT_TRUE(id.ends_with(" (2)")) << id;
  EXPECT_NE(std::find(taken.begin(), taken.end(), id.substr(0, id.size() - 4)), taken.end()) << id;
  call(*app, "stop_recording");
  for (const auto& earlier : taken) {
    EXPECT_EQ(test::slurp(store::meeting_dir(earlier) / "mic.wav"), "earlier recording");
    EXPECT_EQ(store::read_meta(earlier)->status, "done");
  }
  wait_for_processing_end(id);
}

TEST_F(Recording, WhenEveryFreeIdOfTheMinuteIsTakenTheStartIsRefusedAtOnce) {
  // " (2)" to " (99)" taken as well, in this minute and the next (the minute may turn over).
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  for (int m = 0; m < 2; ++m) {
    auto t = std::chrono::system_clock::to_time_t(now + std::chrono::minutes(m));
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H%M 만석", &local);
    taken.push_back(text);
    for (int n = 2; n <= 99; ++n)
      taken.push_back(fmt::format("{} ({})", text, n));
  }
  for (const auto& id : taken)
    write_file(store::meeting_dir(id) / "mic.wav", "earlier recording");

  auto refused = call(*app, "start_recording", {{"title", "만석"}}, std::chrono::seconds(20));
  ASSERT_TRUE(refused.answered) << "the search for a free id did not end";
  EXPECT_FALSE(refused.resolved) << refused;
  EXPECT_EQ(refused.text, "같은 시각에 같은 제목의 회의가 너무 많음");
  EXPECT_EQ(status()["recording"], false);
  EXPECT_TRUE(close_guard(*app, "main"));
  std::size_t folders = 0;
  for (auto& entry : std::filesystem::directory_iterator(data_root())) {
    ++folders;
    EXPECT_EQ(test::slurp(entry.path() / "mic.wav"), "earlier recording") << entry.path();
    EXPECT_FALSE(std::filesystem::exists(entry.path() / "meta.json")) << entry.path();
  }
  EXPECT_EQ(folders, taken.size());

  // One free id is enough.
  std::filesystem::remove_all(store::meeting_dir(taken[60]));
  std::filesystem::remove_all(store::meeting_dir(taken[99 + 60]));
  auto started = call(*app, "start_recording", {{"title", "만석"}});
  ASSERT_TRUE(started.resolved) << started;
  std::string id = parse(started.text)["id"];
  EXPECT_TRUE(id == taken[60] || id == taken[99 + 60]) << id;
  call(*app, "stop_recording");
  wait_for_processing_end(id);
}

TEST_F(Recording, ANulInTheTitleNeverCutsTheFolderShort) {
  // An earlier meeting whose id is what a cut path would name.
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y-%m-%d %H%M 회", &local);
  write_file(store::meeting_dir(prefix) / "mic.wav", "earlier recording");

  auto started = call(*app, "start_recording", {{"title", std::string("회\0의", 7)}},
                      std::chrono::seconds(20));
  ASSERT_TRUE(started.resolved) << started;
  auto meta = parse(started.text);
  std::string id = meta["id"];
  EXPECT_EQ(meta["title"], "회의");
  EXPECT_TRUE(id.ends_with(" 회의")) << id;
  EXPECT_EQ(id.find('\0'), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(store::meeting_dir(id) / "meta.json"));
  call(*app, "stop_recording");
  EXPECT_EQ(test::slurp(store::meeting_dir(prefix) / "mic.wav"), "earlier recording");
  EXPECT_TRUE(std::filesystem::exists(store::meeting_dir(id) / "mic.wav"));
  wait_for_processing_end(id);
}

TEST_F(Recording, TheMeetingBeingRecordedIsNotProcessedAlongside) {
  auto started = call(*app, "start_recording", {{"title", "녹음 중 정리"}});
  ASSERT_TRUE(started.resolved) << started;
  std::string id = parse(started.text)["id"];
  auto refused = call(*app, "reprocess", {{"id", id}});
  EXPECT_FALSE(refused.resolved) << refused;
  EXPECT_EQ(refused.text, "녹음 중인 회의는 다시 정리할 수 없음");
  EXPECT_TRUE(backend.requests("/glossary").empty());
  // The stop hands the meeting to its run; a redo meanwhile is refused as well.
  backend.script("/glossary", {test::Reply(200, "[]").with_delay(std::chrono::milliseconds(1500))});
  ASSERT_TRUE(call(*app, "stop_recording").resolved);
  EXPECT_EQ(call(*app, "reprocess", {{"id", id}}).text, "이미 정리 중인 회의");
  wait_for_processing_end(id);
  EXPECT_EQ(backend.requests("/glossary").size(), 1u);
}

TEST_F(Recording, ACaptureThatCannotStartLeavesNoRecord) {
  env.set("PULSE_SERVER", "unix:" + (dir / "no-server").string());
  auto started = call(*app, "start_recording", {{"title", "실패"}});
  ASSERT_FALSE(started.resolved) << started;
  EXPECT_TRUE(started.text.starts_with("마이크 녹음 안 됨: ")) << started.text;
  EXPECT_EQ(started.text.find(": 장치 없음: "), std::string::npos);  // outermost text only
  EXPECT_EQ(status()["recording"], false);
  EXPECT_TRUE(inhibitors().empty());
  for (auto& entry : std::filesystem::directory_iterator(data_root()))
    EXPECT_FALSE(std::filesystem::exists(entry.path() / "meta.json")) << entry.path();
  EXPECT_TRUE(close_guard(*app, "main"));
}

TEST_F(Recording, WithoutLogindTheRecordingRunsWithoutKeepAwake) {
  test::PrivateBus empty_bus;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", empty_bus.address());
  auto started = call(*app, "start_recording", {{"title", ""}});
  ASSERT_TRUE(started.resolved) << started;
  EXPECT_EQ(status()["recording"], true);
  auto stopped = call(*app, "stop_recording");
  ASSERT_TRUE(stopped.resolved) << stopped;
  EXPECT_TRUE(inhibitors().empty());
  wait_for_processing_end(parse(started.text)["id"]);
}

TEST_F(Recording, UpdatesWaitForTheRecordingToEnd) {
  test::spit(dir / "bin-talvenix", "old program");
  const std::string package = "new program";
  backend.script("/update/latest.json",
                 {test::Reply(200, test::manifest("0.1.9", backend.base_url() + "/pkg/talvenix",
                                                  signer.sign(package)))});
  backend.script("/pkg/talvenix", {test::Reply(200, package, "application/octet-stream")});
  auto started = call(*app, "start_recording", {{"title", "업데이트"}});
  ASSERT_TRUE(started.resolved) << started;

  // The first check during a recording only announces: the manifest is read, nothing else.
  backend.clear_requests();
  check_for_update(*app, true);
  EXPECT_EQ(host.payloads("update"), std::vector<std::string>{"\"0.1.9\""});
  EXPECT_EQ(log_messages(), std::vector<std::string>{"새 판 0.1.9 발견"});
  EXPECT_EQ(backend.requests("/update/latest.json").size(), 1u);
  EXPECT_TRUE(backend.requests("/pkg/talvenix").empty());
  for (const auto& request : backend.requests())
    EXPECT_NE(request.header("Accept"), "application/octet-stream") << request.path;

  // install_update is refused before any request.
  backend.clear_requests();
  auto refused = call(*app, "install_update");
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.text, "녹음이 끝난 뒤 설치");
  EXPECT_TRUE(backend.requests("/update/latest.json").empty());
  EXPECT_TRUE(backend.requests("/pkg/talvenix").empty());
  EXPECT_EQ(test::slurp(dir / "bin-talvenix"), "old program");
  EXPECT_EQ(host.restarts(), 0);

  call(*app, "stop_recording");
  wait_for_processing_end(parse(started.text)["id"]);
}

// A 1 MB file system mounted as the Documents folder for one test.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    if (::mount("talvenix-test", at_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      refused_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (refused_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // Empty when mounted; otherwise why not.
  const std::string& refused() const { return refused_; }

  // Whatever room is left goes to another file; `keep` bytes of it are given back (a file
  // system of pages gives back whole pages).
  void fill(std::size_t keep = 0) {
    int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    if (keep > 0) {
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      ASSERT_GE(static_cast<std::size_t>(st.st_size), keep);
      ASSERT_EQ(::ftruncate(fd, st.st_size - static_cast<off_t>(keep)), 0);
    }
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(at_ / "filler"); }

 private:
  std::filesystem::path at_;
  std::string refused_;
};

// The page's list as the program answers it: the record of `id`, or null.
json::Value listed(App& app, const std::string& id) {
  auto list = call(app, "list_meetings");
  if (!list.resolved) return nullptr;
  for (auto& meta : parse(list.text))
    if (meta["id"] == id) return meta;
  return nullptr;
}

// What lies in the data root besides the given file system's own filler.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator(folder, ec))
    out.push_back(entry.path().filename().string());
  return out;
}

// A start whose record or recordings cannot be written: with no room at all, and with room for
// the record but not for a recording's header.
TEST_F(Recording, AStartThatCannotWriteRefusesAndLeavesNoFolder) {
  SmallDisk disk(documents);
  if (!disk.refused().empty()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.refused();
  const std::string full = files::os_error_text(ENOSPC);
  struct Case {
    const char* what;
    std::size_t room;
    const char* refusal_starts;
  } cases[] = {{"no room", 0, ""}, {"room for the record alone", 4096, "파일 쓰기: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disk.fill(c.room);
    auto started = call(*app, "start_recording", {{"title", "꽉 찬 디스크"}});
    ASSERT_FALSE(started.resolved) << started;
    EXPECT_TRUE(started.text.starts_with(std::string(c.refusal_starts) + full)) << started.text;
    EXPECT_EQ(entries_of(data_root()), std::vector<std::string>{}) << "the claimed folder stays";
    EXPECT_EQ(status()["recording"], false);
    EXPECT_TRUE(inhibitors().empty());
    EXPECT_EQ(call(*app, "list_meetings").text, "[]");
    disk.free_space();
  }
  // Nothing of the refused starts is held: with room again, a start records.
  auto started = call(*app, "start_recording", {{"title", "꽉 찬 디스크"}});
  ASSERT_TRUE(started.resolved) << started;
  EXPECT_EQ(status()["recording"], true);
  ASSERT_TRUE(call(*app, "stop_recording").resolved);
  wait_for_processing_end(parse(started.text)["id"]);
}

// The disk fills while a meeting records two seconds of sound: the run fails on its transcript,
// meta.json cannot take a record after the start's, and the list shows what the program holds.
// With room again, a redo ends done and writes the record.
TEST_F(Recording, ARecordThatCannotBeWrittenIsTheOneListedUntilALaterWriteTakesIt) {
  SmallDisk disk(documents);
  if (!disk.refused().empty()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.refused();
  backend.script(
      "/transcribe",
      {test::Reply(200, R"({"segments":[{"start":0.2,"end":0.9,"text":"안녕하세요"}]})")});
  backend.script("/summarize", {test::Reply(200, R"({"markdown":"# 회의록"})")});
  auto tone = dir / "tone.wav";
  ASSERT_TRUE(test::make_tone(tone, 440.0, 60.0, 0.3));
  auto mic_play = server->play_async(test::SoundServer::Target::microphone, tone);
  auto sys_play = server->play_async(test::SoundServer::Target::speakers, tone);
  ASSERT_TRUE(mic_play && sys_play);

  auto started = call(*app, "start_recording", {{"title", "차오르는 디스크"}});
  ASSERT_TRUE(started.resolved) << started;
  const std::string id = parse(started.text)["id"];
  // Two seconds of each recording on disk, as the files say, then no more room.
  const auto folder = store::meeting_dir(id);
  auto held_seconds = [&](const char* name) {
    std::error_code ec;
    auto size = std::filesystem::file_size(folder / name, ec);
    return ec || size < 44 ? 0.0 : static_cast<double>(size - 44) / 32000.0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((held_seconds("mic.wav") < 2.0 || held_seconds("system.wav") < 2.0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(held_seconds("mic.wav"), 2.0);
  ASSERT_GE(held_seconds("system.wav"), 2.0);
  disk.fill();
  json::Value reading;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reading = status();
  } while ((reading["mic_ok"] == true || reading["sys_ok"] == true) &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(reading["mic_ok"], false) << reading.dump();
  ASSERT_EQ(reading["sys_ok"], false) << reading.dump();

  auto stopped = call(*app, "stop_recording");
  ASSERT_TRUE(stopped.resolved) << stopped;
  auto record = parse(stopped.text);
  ASSERT_TRUE(wait_for_processing_end(id));
  wait_for_tasks(*app);
  ASSERT_EQ(store::read_meta(id)->status, "recording") << "meta.json took a later record";

  const std::string full = files::os_error_text(ENOSPC);
  auto shown = listed(*app, id);
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["status"], "error") << shown.dump();
  EXPECT_EQ(shown["stage"], "받아쓰기 실패") << shown.dump();
  EXPECT_NE(shown["error"].get<std::string>().find(full), std::string::npos) << shown.dump();
  EXPECT_EQ(shown["seconds"], record["seconds"]);
  EXPECT_EQ(shown["warnings"], record["warnings"]);
  auto detail = call(*app, "read_meeting", {{"id", id}});
  ASSERT_TRUE(detail.resolved) << detail;
  EXPECT_EQ(parse(detail.text)["meta"], shown);

  disk.free_space();
  auto redo = call(*app, "reprocess", {{"id", id}});
  ASSERT_TRUE(redo.resolved) << redo;
  wait_for_tasks(*app);
  auto on_disk = store::read_meta(id);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->status, "done") << on_disk->stage << " " << on_disk->error;
  EXPECT_EQ(on_disk->seconds, record["seconds"].get<std::uint64_t>()) << "the stop's record";
  EXPECT_EQ(on_disk->warnings, record["warnings"].get<std::vector<std::string>>());
  EXPECT_EQ(listed(*app, id)["status"], "done");
}

// A 1 MB file system as the Documents folder, filled up while a recording runs.
TEST_F(Recording, AFullDiskShowsAtOnceAndNothingClaimsSuccess) {
  SmallDisk disk(documents);
  if (!disk.refused().empty()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.refused();

  auto started = call(*app, "start_recording", {{"title", "꽉 찬 디스크"}});
  const auto after_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(started.resolved) << started;
  const std::string id = parse(started.text)["id"];
  auto tone = dir / "tone.wav";
  ASSERT_TRUE(test::make_tone(tone, 440.0, 20.0, 0.3));
  auto mic_play = server->play_async(test::SoundServer::Target::microphone, tone);
  auto sys_play = server->play_async(test::SoundServer::Target::speakers, tone);
  ASSERT_TRUE(mic_play && sys_play);
  auto first = status();
  EXPECT_EQ(first["mic_ok"], true);
  EXPECT_EQ(first["sys_ok"], true);

  disk.fill();
  // The writers stop at their next write: the meter shows both sources off from then on.
  json::Value reading;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reading = status();
  } while ((reading["mic_ok"] == true || reading["sys_ok"] == true) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(reading["mic_ok"], false) << reading.dump();
  EXPECT_EQ(reading["sys_ok"], false) << reading.dump();
  EXPECT_EQ(reading["recording"], true);
  EXPECT_EQ(status()["mic_ok"], false) << "stays off";

  std::this_thread::sleep_until(after_start + std::chrono::milliseconds(1100));
  auto stopped = call(*app, "stop_recording");
  ASSERT_TRUE(stopped.resolved) << stopped;
  auto record = parse(stopped.text);
  EXPECT_GE(record["seconds"].get<std::uint64_t>(), 1u);
  const std::string full = "파일 쓰기: " + files::os_error_text(ENOSPC);
  EXPECT_EQ(record["warnings"], json::Value::array({full, full}));

  // The run carries the record as stopped, though meta.json still holds the one of the start.
  EXPECT_TRUE(wait_for_processing_end(id));
  wait_for_tasks(*app);
  EXPECT_EQ(store::read_meta(id)->seconds, 0u) << "meta.json could not be written";
  std::size_t events = 0;
  for (const auto& payload : host.payloads("meeting")) {
    auto meta = parse(payload);
    if (meta["id"] != id) continue;
    ++events;
    EXPECT_EQ(meta["seconds"], record["seconds"]) << payload;
    EXPECT_EQ(meta["warnings"], record["warnings"]) << payload;
  }
  EXPECT_GE(events, 2u);

  // A title that cannot be stored is not answered as done.
  auto renamed = call(*app, "rename_meeting", {{"id", id}, {"title", "새 제목"}});
  EXPECT_FALSE(renamed.resolved) << renamed;
  EXPECT_EQ(renamed.text, files::os_error_text(ENOSPC));
  EXPECT_EQ(store::read_meta(id)->title, "꽉 찬 디스크");
}

}  // namespace
}  // namespace talvenix::shell
