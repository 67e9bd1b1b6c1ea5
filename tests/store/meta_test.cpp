/*
 * Pins down how a meeting record (Meta) is kept as meta.json in a folder named by its id under
 * Documents/Talvenix. The tests fix the exact pretty and compact JSON forms, the strict rules a
 * file must meet to be read back, and which ids are refused. They also cover how writes behave
 * under races, links and failures. write_meta and read_meta round-trip each case, while set_stage
 * changes status and stage, writes the file, and sends a "meeting" event carrying the compact form
 * to a sink.
 */
#include "store/meta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <thread>

#include "store/folders.hpp"
#include "store/store_env.hpp"

namespace talvenix::store {
namespace {

namespace fs = std::filesystem;

using test::ListSink;

class MetaTest : public test::StoreTest {
 protected:
  // Each meeting's folder sits directly beneath this root and is named by its id.
  fs::path root() const { return documents_ / "Talvenix"; }
};

// Fields in order are id, title, started, seconds, status, stage, error and warnings; here stage,
// error and warnings are empty.
Meta sample() {
  return Meta{"2026-03-07 0905 주간 회의",
              "주간 회의",
              "2026-03-07T09:05:03.120+09:00",
              95,
              "done",
              "",
              "",
              {}};
}

TEST_F(MetaTest, PrettyFormIsExactAndFileEndsWithBrace) {
  struct Case {
    Meta meta;
    std::string text;
  };
  Meta one = sample();
  one.warnings = {"마이크 없음"};
  Meta two = sample();
  two.warnings = {"a", "b\"c"};
  Meta odd = sample();
  odd.title = "q\"b\\t\tc\x01 한/\x7f";
  odd.seconds = 0;
  odd.status = "error";
  odd.stage = "받아쓰기 실패";
  odd.error = "line\nbreak";
  Meta big = sample();
  // The largest uint64 must be written out digit for digit as 18446744073709551615 and read back
  // equal.
  big.seconds = std::numeric_limits<std::uint64_t>::max();
  const std::string head =
      "{\n  \"id\": \"2026-03-07 0905 주간 회의\",\n  \"title\": \"주간 회의\",\n"
      "  \"started\": \"2026-03-07T09:05:03.120+09:00\",\n";
  // The pretty form uses a two-space indent and one member per line. An empty warnings array is
  // written as [] on its own line, and a non-empty one puts each element on a line of its own at
  // four spaces. No newline follows the closing brace.
  const std::vector<Case> cases = {
      {sample(), head + "  \"seconds\": 95,\n  \"status\": \"done\",\n  \"stage\": \"\",\n"
                        "  \"error\": \"\",\n  \"warnings\": []\n}"},
      {one, head + "  \"seconds\": 95,\n  \"status\": \"done\",\n  \"stage\": \"\",\n"
                   "  \"error\": \"\",\n  \"warnings\": [\n    \"마이크 없음\"\n  ]\n}"},
      {two, head + "  \"seconds\": 95,\n  \"status\": \"done\",\n  \"stage\": \"\",\n"
                   "  \"error\": \"\",\n  \"warnings\": [\n    \"a\",\n    \"b\\\"c\"\n  ]\n}"},
      {odd,
       "{\n  \"id\": \"2026-03-07 0905 주간 회의\",\n"
       "  \"title\": \"q\\\"b\\\\t\\tc\\u0001 한/\x7f\",\n"
       "  \"started\": \"2026-03-07T09:05:03.120+09:00\",\n  \"seconds\": 0,\n"
       "  \"status\": \"error\",\n  \"stage\": \"받아쓰기 실패\",\n  \"error\": \"line\\nbreak\",\n"
       "  \"warnings\": []\n}"},
      {big, head + "  \"seconds\": 18446744073709551615,\n  \"status\": \"done\",\n"
                   "  \"stage\": \"\",\n  \"error\": \"\",\n  \"warnings\": []\n}"},
  };
  for (const auto& c : cases) {
    write_meta(c.meta);
    std::string file = read(root() / c.meta.id / "meta.json");
    EXPECT_EQ(file, c.text);
    EXPECT_EQ(file, meta_pretty(c.meta));
    EXPECT_EQ(read_meta(c.meta.id), c.meta) << "what is written reads back the same";
  }
  EXPECT_EQ(std::count(cases[0].text.begin(), cases[0].text.end(), '\n'), 9) << "ten lines";
  // "{", seven field lines, the "warnings" line, the element, "  ]" and "}".
  EXPECT_EQ(std::count(cases[1].text.begin(), cases[1].text.end(), '\n'), 11) << "twelve lines";
}

TEST_F(MetaTest, CompactFormAppendsToTheText) {
  Meta m = sample();
  m.seconds = 0;
  m.warnings = {"x", "y"};
  std::string out = "[";
  // write_meta_json appends to the string it is given rather than replacing it, so the leading [
  // survives.
  write_meta_json(m, out);
  EXPECT_EQ(out,
            "[{\"id\":\"2026-03-07 0905 주간 회의\",\"title\":\"주간 회의\","
            "\"started\":\"2026-03-07T09:05:03.120+09:00\",\"seconds\":0,\"status\":\"done\","
            "\"stage\":\"\",\"error\":\"\",\"warnings\":[\"x\",\"y\"]}");
  // A default-constructed Meta writes an empty string, 0 or [] for every field.
  Meta empty;
  std::string bare;
  write_meta_json(empty, bare);
  EXPECT_EQ(
      bare,
      R"({"id":"","title":"","started":"","seconds":0,"status":"","stage":"","error":"","warnings":[]})");
}

TEST_F(MetaTest, SecondsEntryFollowsTheMembersBeforeIt) {
  json::Value first = json::Value::object();
  // add_seconds_entry adds the member at the object's current end. It lands after members set
  // before the call and ahead of those set later, as the compact text shows.
  add_seconds_entry(first, 0);
  EXPECT_EQ(json::compact(first), R"({"seconds":0})");
  json::Value later = json::Value::object();
  later["recording"] = true;
  add_seconds_entry(later, 1234);
  later["mic"] = 0.5;
  EXPECT_EQ(json::compact(later), R"({"recording":true,"seconds":1234,"mic":0.5})");
}

TEST_F(MetaTest, ReadingRules) {
  const std::string five =
      R"({"id":"i","title":"t","started":"s","seconds":3,"status":"recording"})";
  struct Case {
    std::string file;
    std::optional<Meta> meta;
  };
  // What a file with only the five required fields reads as: empty stage and error, and no
  // warnings.
  const Meta defaults{"i", "t", "s", 3, "recording", "", "", {}};
  Meta full{"other id", "t", "s", 0, "done", "st", "er", {"w1", "w2"}};
  // Accepted: surrounding whitespace, unknown members, members in any order, and an array form of
  // five to eight values in field order. Rejected: duplicate keys, and seconds that is not a plain
  // non-negative integer fitting uint64 (12.0, -1, -0, 1e3, 2^64, a string). Also rejected are
  // null in an optional field, non-string warnings, a missing or differently cased required key,
  // trailing text, a byte order mark, empty or null text, a truncated file, a raw tab inside a
  // string, and invalid UTF-8.
  const std::vector<Case> cases = {
      {five, defaults},
      {"\r\n\t " + five + "\n\n ", defaults},
      {R"({"id":"i","title":"t","started":"s","seconds":3,"status":"recording","extra":{"a":[1,{}]},"more":[null]})",
       defaults},
      {R"({"warnings":["w1","w2"],"error":"er","stage":"st","status":"done","seconds":0,"started":"s","title":"t","id":"other id"})",
       full},
      {R"(["i","t","s",3,"recording"])", defaults},
      {R"(["other id","t","s",0,"done","st","er",["w1","w2"]])", full},
      {R"(["i","t","s",3,"recording","","",[],"x"])", std::nullopt},
      {R"(["i","t","s",3])", std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":3,"status":"recording","status":"done"})",
       std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":12.0,"status":"recording"})", std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":-1,"status":"recording"})", std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":-0,"status":"recording"})", std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":1e3,"status":"recording"})", std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":18446744073709551616,"status":"recording"})",
       std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":"3","status":"recording"})", std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":3,"status":"recording","stage":null})",
       std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":3,"status":"recording","warnings":null})",
       std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":3,"status":"recording","warnings":["a",2]})",
       std::nullopt},
      {R"({"id":"i","title":"t","started":"s","seconds":3})", std::nullopt},
      {R"({"ID":"i","title":"t","started":"s","seconds":3,"status":"recording"})", std::nullopt},
      {five + "x", std::nullopt},
      {five + "\n}", std::nullopt},
      {"\xEF\xBB\xBF" + five, std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {five.substr(0, five.size() - 1), std::nullopt},
      {R"({"id":"i","title":"a)"
       "\t"
       R"(b","started":"s","seconds":3,"status":"recording"})",
       std::nullopt},
      {R"({"id":"i","title":")"
       "\xc0\xaf"
       R"(","started":"s","seconds":3,"status":"recording"})",
       std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case is stored under its own folder name, and the id read back is the file's own, as
    // the "other id" cases show.
    std::string id = "case " + std::to_string(i);
    write(root() / id / "meta.json", cases[i].file);
    EXPECT_EQ(read_meta(id), cases[i].meta) << "file: " << testing::PrintToString(cases[i].file);
  }
  // A missing folder and a meta.json that is a directory both read as nullopt rather than failing.
  EXPECT_EQ(read_meta("no such meeting"), std::nullopt);
  fs::create_directories(root() / "folder as file" / "meta.json");
  EXPECT_EQ(read_meta("folder as file"), std::nullopt);
}

TEST_F(MetaTest, IdsThatAreNotPlainFolderNamesTouchNoFile) {
  // A readable record waits wherever each bad id would lead.
  Meta m = sample();
  const std::string text = meta_pretty(m);
  write(root() / "meta.json", text);              // "" and "."
  write(documents_ / "meta.json", text);          // ".."
  write(root() / "a" / "b" / "meta.json", text);  // "a/b"
  write(root() / "a\\b" / "meta.json", text);     // a backslash is a plain byte here
  write(root() / "c:d" / "meta.json", text);
  // A readable record is planted at each place these ids could reach, so nullopt here shows that
  // the id itself was refused.
  for (std::string id : {"", ".", "..", "a/b", "a\\b", "c:d", "/", "../Talvenix/a"}) {
    EXPECT_EQ(read_meta(id), std::nullopt) << id;
  }
  // Writes under each bad id must leave every planted record byte for byte as it was, which the
  // checks below confirm.
  for (std::string id : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
    Meta bad = sample();
    bad.id = id;
    bad.title = "must not be written";
    write_meta(bad);
  }
  EXPECT_EQ(read(root() / "meta.json"), text);
  EXPECT_EQ(read(documents_ / "meta.json"), text);
  EXPECT_EQ(read(root() / "a" / "b" / "meta.json"), text);
  EXPECT_EQ(read(root() / "a\\b" / "meta.json"), text);
  EXPECT_EQ(read(root() / "c:d" / "meta.json"), text);
}

TEST_F(MetaTest, WriteCreatesMissingFoldersAndACopyIsDeep) {
  EXPECT_FALSE(fs::exists(root()));
  Meta m = sample();
  m.warnings = {"w"};
  write_meta(m);
  EXPECT_EQ(read_meta(m.id), m);
  // A copy owns its own strings and vector, so changing the copy leaves the original unchanged.
  Meta copy = m;
  copy.warnings[0] = "changed";
  copy.title = "changed";
  EXPECT_EQ(m.warnings[0], "w");
  EXPECT_EQ(m.title, "주간 회의");
}

TEST_F(MetaTest, SetStageWritesTheFileAndTellsThePage) {
  Meta m = sample();
  m.status = "processing";
  m.warnings = {"시스템 소리 없음"};
  write_meta(m);
  m.error = "02:00 조각 받아쓰기: 연결 실패";
  ListSink sink;
  // set_stage changes status and stage on the Meta in place and writes the whole record, keeping
  // seconds, warnings and the error set just before. It then emits one "meeting" event whose
  // payload is the compact form.
  set_stage(sink, m, "error", "받아쓰기 실패");
  EXPECT_EQ(m.status, "error");
  EXPECT_EQ(m.stage, "받아쓰기 실패");
  auto stored = read_meta(m.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, m);
  EXPECT_EQ(stored->seconds, 95u);
  EXPECT_EQ(stored->warnings, std::vector<std::string>{"시스템 소리 없음"});
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "meeting");
  std::string expected;
  write_meta_json(m, expected);
  EXPECT_EQ(sink.events[0].second, expected);
  EXPECT_NE(expected.find(R"("status":"error","stage":"받아쓰기 실패","error":"02:00 조각)"),
            std::string::npos);
}

TEST_F(MetaTest, SetStageEmitsEvenWhenTheFileCannotBeWritten) {
  // The data root is a plain file, so the write fails, yet the sink still receives its one event.
  write(root(), "a file where the data root should be");
  Meta m = sample();
  ListSink sink;
  set_stage(sink, m, "processing", "받아쓰는 중");
  EXPECT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(read_meta(m.id), std::nullopt);
}

TEST_F(MetaTest, ReaderRacingWritersNeverMissesTheRecord) {
  Meta m = sample();
  write_meta(m);
  std::atomic<int> writers_left{4};
  std::vector<std::thread> writers;
  // Four writers each rewrite the same id 40 times, with 1, 61, 121 and 181 warnings of 40 bytes,
  // so their records differ in size.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      Meta mine = sample();
      // Records of different sizes, so that a cut file would show as unreadable.
      mine.warnings.assign(static_cast<std::size_t>(1 + w * 60), std::string(40, 'w'));
      for (int i = 0; i < 40; ++i) {
        mine.seconds = static_cast<std::uint64_t>(i);
        write_meta(mine);
      }
      --writers_left;
    });
  }
  int misses = 0, reads = 0;
  // The reader keeps going until every writer has finished and at least 100 reads have been made.
  while (writers_left.load() > 0 || reads < 100) {
    ++reads;
    if (!read_meta(m.id)) ++misses;
    // list_meetings must also see exactly one meeting at every moment, so no write may leave the
    // folder without a readable meta.json even briefly.
    if (list_meetings().size() != 1) ++misses;
  }
  for (auto& t : writers)
    t.join();
  EXPECT_EQ(misses, 0) << "of " << reads << " reads";
  std::size_t entries = 0;
  // A temporary file left beside meta.json would raise this count above one.
  for (const auto& e : fs::directory_iterator(root() / m.id))
    entries += e.path().empty() ? 0 : 1;
  EXPECT_EQ(entries, 1u) << "no temporary file is left beside meta.json";
}

// A meta.json that is a link stays a link; every write reaches its target.
TEST_F(MetaTest, WriteGoesThroughALinkedMetaJson) {
  Meta meta{"linked", "t", "2026-03-07T09:05:03+09:00", 0, "recording", "", "", {}};
  fs::path dir = documents_ / "Talvenix" / "linked";
  fs::create_directories(dir);
  write(root_ / "elsewhere" / "record.json", "old");
  // meta.json is a symbolic link to a file outside the meetings root, which initially holds "old".
  fs::create_symlink(root_ / "elsewhere" / "record.json", dir / "meta.json");
  write_meta(meta);
  ListSink sink;
  set_stage(sink, meta, "error", "받아쓰기 실패");
  EXPECT_TRUE(fs::is_symlink(dir / "meta.json"));
  // After both writes the link is still a link and its target holds the latest record. The
  // target's folder holds nothing but that one file.
  EXPECT_EQ(read(root_ / "elsewhere" / "record.json"), meta_pretty(meta));
  EXPECT_EQ(read_meta("linked"), meta);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "elsewhere"), fs::directory_iterator()),
            1);
}

// The caller learns why a record was not stored, and what was there stays.
TEST_F(MetaTest, AWriteThatCannotBeDoneReportsWhy) {
  Meta m = sample();
  // write_meta's result converts to false on failure and carries an error whose full() text gives
  // the reason.
  ASSERT_TRUE(write_meta(m));
  const fs::path dir = root() / m.id;
  fs::remove(dir / "meta.json");
  // With a FIFO in meta.json's place, the write must fail with that reason, and the FIFO must
  // still be there afterwards.
  ASSERT_EQ(::mkfifo((dir / "meta.json").c_str(), 0600), 0);
  auto to_fifo = write_meta(m);
  ASSERT_FALSE(to_fifo);
  EXPECT_EQ(to_fifo.error().full(),
            (dir / "meta.json").string() + " is a FIFO, not a regular file: nothing was written");
  EXPECT_EQ(fs::status(dir / "meta.json").type(), fs::file_type::fifo);

  Meta bad = sample();
  bad.id = "..";
  EXPECT_FALSE(write_meta(bad));

  fs::remove_all(root());
  // With the data root a plain file, the error is the OS text for ENOTDIR, and the file keeps its
  // content.
  write(root(), "a file where the data root should be");
  auto no_folder = write_meta(m);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().full(), files::os_error_text(ENOTDIR));
  EXPECT_EQ(read(root()), "a file where the data root should be");
}

}  // namespace
}  // namespace talvenix::store
