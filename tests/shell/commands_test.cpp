// The dispatcher and the commands that work on stored meetings and on the settings file, with
// real files under a private home.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "shell/core.hpp"
#include "shell/shell_env.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"
#include "store/settings.hpp"
#include "support/test_backend.hpp"

namespace talvenix::shell {
namespace {

using test::call;
using test::Outcome;

// Fixture that gives each test a shell App built on a recording host, with a local test backend
// whose URL is put in the environment before the App is made, so the backend calls these tests
// count (glossary, update) land on it.
class Commands : public test::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Set before make_app so the App is built with the test backend's URL already in place.
    env.set("TALVENIX_BACKEND_URL", backend.base_url());
    app = make_app(host, options());
  }
  // Waiting for the App's tasks lets any run a test started, such as a reprocess, end before the
  // App, host and backend are torn down.
  void TearDown() override { wait_for_tasks(*app); }

  // The defaults, with only the update endpoint pointed at the test backend, so install_update
  // asks this backend and no other server.
  AppOptions options() const {
    AppOptions o = default_app_options();
    o.update_endpoint = backend.base_url() + "/update/latest.json";
    return o;
  }

  // Writes a stored record with a fixed title, 61 seconds and one warning, and returns it so a
  // test can compare what a command answers or leaves on disk; the default status "done" is a
  // finished state, not a running one.
  store::Meta meeting(const std::string& id,
                      const std::string& started = "2026-03-05T09:30:00+09:00",
                      const std::string& status = "done") {
    store::Meta meta{.id = id,
                     .title = "주간회의",
                     .started = started,
                     .seconds = 61,
                     .status = status,
                     .stage = "",
                     .error = "",
                     .warnings = {"경고 하나"}};
    store::write_meta(meta);
    return meta;
  }
  // The compact JSON form that write_meta_json gives a record, which list_meetings and
  // read_meeting are expected to answer with byte for byte.
  static std::string compact(const store::Meta& meta) {
    std::string out;
    store::write_meta_json(meta, out);
    return out;
  }
  // One command through the shared test helper; the default arguments are an empty object, the
  // shape every command without keys accepts.
  Outcome run(std::string_view name, json::Value args = json::Value::object()) {
    return call(*app, name, std::move(args));
  }

  test::TestBackend backend;
  test::RecordingHost host;
  std::unique_ptr<App, void (*)(App*)> app{nullptr, nullptr};
};

// Names are matched exactly: a change of case, a trailing space, a prefix, an empty name, an extra
// letter or a page built-in's name all get the shell's own "not found" rejection with handled
// false.
TEST_F(Commands, NamesOutsideTheFourteenAreNotHandled) {
  for (const char* name : {"Status", "STATUS", "statu", "status ", "", "start_recordingX",
                           "Start_recording", "listen", "getVersion", "install-update"}) {
    auto out = run(name);
    EXPECT_FALSE(out.handled) << name;
    EXPECT_TRUE(out.answered && !out.resolved) << name;  // the shell's own rejection
    EXPECT_EQ(out.text, fmt::format("command {} not found", name));
  }
}

// Each of the fourteen once, with its argument keys in the order they are read and the place it
// runs: a command moved to the main loop would block the window for a whole sign-in, one moved
// to a task would answer after a later command. A second entry of a name would never run.
TEST_F(Commands, TheTableGivesEachCommandItsArgumentsAndWhereItRuns) {
  using Runs = CommandEntry::Runs;
  // One row per command: its name, the argument keys it reads in order, and whether it runs on the
  // main loop or as a task.
  struct Expected {
    std::string_view name;
    std::vector<std::string_view> keys;
    Runs runs;
  };
  const Expected expected[] = {
      {"login", {}, Runs::task},
      {"logout", {}, Runs::main_loop},
      {"get_account", {}, Runs::task},
      {"status", {}, Runs::main_loop},
      {"start_recording", {"title"}, Runs::main_loop},
      {"stop_recording", {}, Runs::main_loop},
      {"list_meetings", {}, Runs::main_loop},
      {"read_meeting", {"id"}, Runs::main_loop},
      {"rename_meeting", {"id", "title"}, Runs::main_loop},
      {"reprocess", {"id"}, Runs::main_loop},
      {"reveal", {"id"}, Runs::main_loop},
      {"get_glossary", {}, Runs::main_loop},
      {"set_glossary", {"glossary"}, Runs::main_loop},
      {"install_update", {}, Runs::task},
  };
  // Indexing by name catches a duplicated entry (the emplace fails) and an entry without a run
  // function, before the per-command checks.
  std::map<std::string_view, const CommandEntry*> table;
  for (const CommandEntry& entry : command_table()) {
    EXPECT_TRUE(table.emplace(entry.name, &entry).second) << "twice: " << entry.name;
    EXPECT_TRUE(entry.run) << entry.name;
  }
  // Exactly fourteen entries, so an extra command fails here even when every expected name is
  // found.
  EXPECT_EQ(table.size(), std::size(expected));
  for (const Expected& e : expected) {
    auto found = table.find(e.name);
    if (found == table.end()) {
      ADD_FAILURE() << "missing: " << e.name;
      continue;
    }
    const CommandEntry& entry = *found->second;
    // The keys read are the leading ones: one after an empty place would never be read.
    std::vector<std::string_view> keys;
    // Keys are taken up to the first null, the same way they are read when the command runs.
    for (const char* key : entry.keys) {
      if (!key) break;
      keys.emplace_back(key);
    }
    EXPECT_EQ(keys, e.keys) << e.name;
    // Every slot after the leading keys must be null; for example {"id", nullptr, "title"} gives
    // one leading key and two later slots but only one null, so the check fails.
    EXPECT_EQ(std::count(entry.keys.begin(), entry.keys.end(), nullptr),
              static_cast<std::ptrdiff_t>(entry.keys.size() - keys.size()))
        << e.name << ": a key after an empty place";
    EXPECT_EQ(entry.runs, e.runs) << e.name;
  }
}

// With nothing recording, status is the idle object: zero seconds, peaks written as 0.0 and both
// source flags false.
TEST_F(Commands, StatusWhileIdleIsTheIdleObject) {
  auto out = run("status");
  EXPECT_TRUE(out.handled && out.resolved);
  EXPECT_EQ(out.text,
            R"({"recording":false,"seconds":0,"mic":0.0,"sys":0.0,"mic_ok":false,"sys_ok":false})");
}

// Each case lacks its key, spells it with another case, holds a number, null, array or bool
// instead of a string, or passes an array as the whole arguments; the rejection must name both the
// key and the command.
TEST_F(Commands, MissingOrNonStringArgumentsAreRejectedBeforeTheBodyRuns) {
  meeting("m");
  // The record's bytes before the calls, to show afterwards that no command body ran and rewrote
  // it.
  const std::string before = test::slurp(store::meeting_dir("m") / "meta.json");
  struct Case {
    const char* name;
    json::Value args;
    const char* key;
  };
  const Case cases[] = {
      {"rename_meeting", {{"id", "m"}}, "title"},
      {"rename_meeting", {{"title", "새 제목"}}, "id"},
      {"rename_meeting", {{"id", "m"}, {"title", 5}}, "title"},
      {"rename_meeting", {{"id", "m"}, {"title", nullptr}}, "title"},
      {"read_meeting", json::Value::object(), "id"},
      {"read_meeting", {{"id", json::Value::array({"m"})}}, "id"},
      {"reprocess", {{"id", 1}}, "id"},
      {"reveal", {{"Id", "m"}}, "id"},
      {"set_glossary", {{"glossary", false}}, "glossary"},
      {"start_recording", {{"Title", "x"}}, "title"},
      {"start_recording", json::Value::array({"x"}), "title"},
  };
  for (const auto& c : cases) {
    auto out = run(c.name, c.args);
    EXPECT_TRUE(out.handled && out.answered && !out.resolved) << c.name << " " << out;
    EXPECT_NE(out.text.find(c.key), std::string::npos) << out.text;
    EXPECT_NE(out.text.find(c.name), std::string::npos) << out.text;
  }
  // After all the rejections the record is unchanged, nothing is recording and no event was sent.
  EXPECT_EQ(test::slurp(store::meeting_dir("m") / "meta.json"), before);
  EXPECT_EQ(run("status").text.substr(0, 19), R"({"recording":false,)");
  EXPECT_TRUE(host.events().empty());
  // Extra members are ignored.
  EXPECT_TRUE(run("read_meeting", {{"id", "m"}, {"extra", 1}}).resolved);
}

// An id must be a plain folder name: dot names, the empty id, separators of either kind, a
// drive-like prefix, or a leading or trailing slash are all answered as "없는 회의" by each of the
// four id commands.
TEST_F(Commands, IdsThatAreNotPlainFolderNamesNeverReachTheFileSystem) {
  // A meeting right beside the data root, reachable only through "..".
  test::ShellTest::write_file(documents / "outside" / "meta.json",
                              test::slurp(store::meeting_dir(meeting("x").id) / "meta.json"));
  // The copy beside the data root would change if rename_meeting followed "../outside".
  const std::string outside_before = test::slurp(documents / "outside" / "meta.json");
  for (const char* id : {"..", ".", "", "../outside", "a/b", "a\\b", "C:x", "x/", "/x"}) {
    for (const char* name : {"read_meeting", "rename_meeting", "reprocess", "reveal"}) {
      auto out = run(name, {{"id", id}, {"title", "바뀐 제목"}});
      EXPECT_TRUE(out.answered && !out.resolved) << name << " " << id;
      EXPECT_EQ(out.text, "없는 회의") << name << " " << id;
    }
  }
  EXPECT_EQ(test::slurp(documents / "outside" / "meta.json"), outside_before);
  // Any task that had started would have sent its requests by now, so an empty request list means
  // no processing run began.
  wait_for_tasks(*app);
  EXPECT_TRUE(backend.requests().empty());  // no processing run started
}

// No data root and an empty one both answer an empty list; a folder whose meta.json does not parse
// is left out instead of failing the list, and the rest are ordered by start time, newest first.
TEST_F(Commands, ListMeetingsAnswersTheCompactRecordsNewestFirst) {
  EXPECT_EQ(run("list_meetings").text, "[]");  // no data root at all
  std::filesystem::create_directories(data_root());
  EXPECT_EQ(run("list_meetings").text, "[]");

  auto older = meeting("2026-03-05 0930 a", "2026-03-05T09:30:00+09:00");
  auto newer = meeting("2026-03-06 1000 b", "2026-03-06T10:00:00+09:00");
  test::ShellTest::write_file(data_root() / "broken" / "meta.json", "{");
  EXPECT_EQ(run("list_meetings").text, "[" + compact(newer) + "," + compact(older) + "]");
}

TEST_F(Commands, ReadMeetingGivesTheRecordAndBothTexts) {
  auto meta = meeting("m");
  auto folder = store::meeting_dir("m");
  // read_meeting answers the record with each text as a JSON string or null.
  auto expect = [&](const char* summary, const char* transcript) {
    auto out = run("read_meeting", {{"id", "m"}});
    ASSERT_TRUE(out.resolved) << out;
    EXPECT_EQ(out.text, "{\"meta\":" + compact(meta) + ",\"summary\":" + summary +
                            ",\"transcript\":" + transcript + "}");
  };
  expect("null", "null");  // neither file yet (still processing)
  test::spit(folder / "받아쓰기.txt", "");
  expect("null", R"("")");  // an empty file is the empty text
  test::spit(folder / "회의록.md", "# 회의록\n\"인용\" \\ 끝\x01");
  expect(R"("# 회의록\n\"인용\" \\ 끝\u0001")", R"("")");
  test::spit(folder / "받아쓰기.txt", "bad \xff utf-8");
  expect(R"("# 회의록\n\"인용\" \\ 끝\u0001")", "null");
  // Without meta.json the folder is no longer a meeting, though its text files remain.
  std::filesystem::remove(folder / "meta.json");
  EXPECT_EQ(run("read_meeting", {{"id", "m"}}).text, "없는 회의");
}

TEST_F(Commands, RenameMeetingStoresTheCleanedTitleAndKeepsTheRest) {
  auto meta = meeting("m");
  const struct {
    const char* title;
    const char* stored;
  } cases[] = {{"  주간/회의:  ", "주간회의"}, {"/\\:*?\"<>|  \u3000", ""}, {"새 제목", "새 제목"}};
  for (const auto& c : cases) {
    auto out = run("rename_meeting", {{"id", "m"}, {"title", c.title}});
    ASSERT_TRUE(out.resolved) << out;
    EXPECT_EQ(out.text, "null");
    auto stored = store::read_meta("m");
    ASSERT_TRUE(stored);
    auto expected = meta;
    expected.title = c.stored;
    EXPECT_EQ(*stored, expected);
  }
  // An unknown id is refused without creating its folder, and a rename sends no "meeting" event.
  EXPECT_EQ(run("rename_meeting", {{"id", "nope"}, {"title", "x"}}).text, "없는 회의");
  EXPECT_FALSE(std::filesystem::exists(store::meeting_dir("nope")));
  EXPECT_TRUE(host.events().empty());  // no "meeting" event
}

// reprocess answers null at once; the run itself goes on in the background.
TEST_F(Commands, ReprocessStartsAProcessingRunForAKnownMeeting) {
  meeting("m");
  auto out = run("reprocess", {{"id", "m"}});
  ASSERT_TRUE(out.resolved) << out;
  EXPECT_EQ(out.text, "null");
  // The run reports through "meeting" events and ends with the record's final status.
  ASSERT_TRUE(host.wait([](const auto& events) {
    for (auto& [name, payload] : events)
      if (name == "meeting" && (payload.find("\"status\":\"error\"") != std::string::npos ||
                                payload.find("\"status\":\"done\"") != std::string::npos))
        return true;
    return false;
  }));
  // The run asked the backend for the glossary, so it really started.
  EXPECT_FALSE(backend.requests("/glossary").empty());
  EXPECT_EQ(run("reprocess", {{"id", "nope"}}).text, "없는 회의");
}

// The 1.5-second glossary delay keeps each run at its start long enough for a second request to
// meet it.
TEST_F(Commands, AMeetingGetsOneProcessingRunAtATime) {
  // A slow glossary holds each run at its start.
  backend.script("/glossary", {test::Reply(200, "[]").with_delay(std::chrono::milliseconds(1500))});
  // A record left "processing" by an earlier run of the program is not running here.
  meeting("a", "2026-03-05T09:30:00+09:00", "processing");
  meeting("b");
  // Counts "meeting" events for this id whose status is no longer "processing", i.e. runs that
  // have ended.
  auto run_ended = [&](const std::string& id, std::size_t count) {
    return host.wait([&](const auto& events) {
      std::size_t ended = 0;
      for (auto& [name, payload] : events)
        if (name == "meeting" && payload.find(fmt::format("\"id\":\"{}\"", id)) != payload.npos &&
            payload.find("\"status\":\"processing\"") == payload.npos)
          ++ended;
      return ended >= count;
    });
  };
  EXPECT_TRUE(run("reprocess", {{"id", "a"}}).resolved);
  // The same meeting again while its first run is held is refused.
  auto again = run("reprocess", {{"id", "a"}});
  EXPECT_FALSE(again.resolved) << again;
  EXPECT_EQ(again.text, "이미 정리 중인 회의");
  EXPECT_TRUE(run("reprocess", {{"id", "b"}}).resolved);  // other meetings run alongside
  ASSERT_TRUE(run_ended("a", 1));
  ASSERT_TRUE(run_ended("b", 1));
  // Two runs, two glossary requests: the refused request never reached the backend.
  EXPECT_EQ(backend.requests("/glossary").size(), 2u);

  // Once its run has ended (its task too, which follows the last event), a meeting can be redone.
  wait_for_tasks(*app);
  EXPECT_TRUE(run("reprocess", {{"id", "a"}}).resolved);
  ASSERT_TRUE(run_ended("a", 2));
  EXPECT_EQ(backend.requests("/glossary").size(), 3u);
}

// The glossary is trimmed at both ends (spaces, tabs, newlines, U+3000) with inner spacing kept;
// saving it keeps token and email, logout clears those two but keeps the glossary, and only
// whitespace is stored as empty.
TEST_F(Commands, GlossaryIsTrimmedAndSurvivesLogout) {
  EXPECT_EQ(run("get_glossary").text, R"("")");  // no settings file
  ASSERT_TRUE(store::save_settings({.token = "tok", .email = "a@brevinostal.com", .glossary = ""}));

  auto set = run("set_glossary", {{"glossary", "\u3000 \n브레비노스탈\n  겨울 캠프 \t\n"}});
  ASSERT_TRUE(set.resolved) << set;
  EXPECT_EQ(set.text, "null");
  EXPECT_EQ(run("get_glossary").text, R"("브레비노스탈\n  겨울 캠프")");
  EXPECT_EQ(store::load_settings().token, "tok");  // token and email stay

  auto out = run("logout");
  ASSERT_TRUE(out.resolved) << out;
  EXPECT_EQ(out.text, "null");
  auto settings = store::load_settings();
  EXPECT_EQ(settings.token, "");
  EXPECT_EQ(settings.email, "");
  EXPECT_EQ(run("get_glossary").text, R"("브레비노스탈\n  겨울 캠프")");

  ASSERT_TRUE(run("set_glossary", {{"glossary", " \n\t \u3000"}}).resolved);
  EXPECT_EQ(store::load_settings().glossary, "");
  EXPECT_TRUE(backend.requests().empty());  // logout asks nothing of the backend
}

// A regular file where the configuration folder should be makes every settings save fail.
TEST_F(Commands, ASettingsSaveFailureIsTheRejectionText) {
  // The configuration folder is a file: settings.json cannot be written below it.
  env.set("XDG_CONFIG_HOME", (root / "not-a-folder").string());
  test::spit(root / "not-a-folder", "x");
  // The failure save_settings gives here; both commands must reject with its outer message.
  auto expected = store::save_settings({});
  ASSERT_FALSE(expected);
  for (auto [name, args] : {std::pair{"set_glossary", json::Value{{"glossary", "a"}}},
                            std::pair{"logout", json::Value::object()}}) {
    auto out = run(name, args);
    EXPECT_TRUE(out.answered && !out.resolved) << name;
    EXPECT_EQ(out.text, expected.error().outer()) << name;
  }
}

}  // namespace
}  // namespace talvenix::shell
