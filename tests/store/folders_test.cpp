/*
 * Tests the store's folder layer: where the data root lies according to the user's XDG documents
 * setting and HOME, which folder names are accepted, how meeting records are listed, how a new
 * meeting folder is claimed and locked, and how titles are cleaned. The fixture supplies private
 * HOME and config folders and an environment guard; every test works below a Talvenix folder in
 * the documents folder, and records are written as meta.json files through meta_pretty. The
 * listing checks pin the order (newest first by bytes, ties in directory order) and what is
 * skipped: unreadable, oversized, special or non-UTF-8 entries.
 */
#include "store/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "store/store_env.hpp"

namespace talvenix::store {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public test::StoreTest {
 protected:
  // The fixture's user-dirs setting is expected to place the data root here, in the Talvenix
  // folder of the documents folder.
  fs::path root() const { return documents_ / "Talvenix"; }
  void put(const std::string& folder, const std::string& id, const std::string& started) {
    // Only the id and the start text vary; the listing orders and identifies records by these two
    // fields.
    Meta m{id, "", started, 0, "done", "", "", {}};
    write(root() / folder / "meta.json", meta_pretty(m));
  }
};

TEST_F(FoldersTest, DataRootFollowsDocumentsThenProfileThenRelative) {
  struct Case {
    std::optional<std::string> user_dirs;  // nullopt: no user-dirs.dirs
    std::string expected;                  // $HOME and $CONFIG replaced below
  };
  // Only a quoted value that starts with $HOME or is absolute is used; the last matching line
  // wins; comments, relative paths, unquoted values and other keys fall back to $HOME/Talvenix.
  const std::vector<Case> cases = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "$HOME/Documents/Talvenix"},
      {"  XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"  \n", "$HOME/My Docs/Talvenix"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs/Talvenix"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\\\"q\\\\b\"\n", "$HOME/a\"q\\b/Talvenix"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "$HOME/Talvenix"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/first\"\nXDG_DOCUMENTS_DIR=\"$HOME/last\"\n",
       "$HOME/last/Talvenix"},
      {"#XDG_DOCUMENTS_DIR=\"$HOME/commented\"\n", "$HOME/Talvenix"},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", "$HOME/Talvenix"},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted\n", "$HOME/Talvenix"},
      {"XDG_DOCUMENTS_DIRX=\"$HOME/other\"\n", "$HOME/Talvenix"},
      {std::nullopt, "$HOME/Talvenix"},
  };
  for (const auto& c : cases) {
    // The file is removed first so the case without a file really has none.
    fs::remove(config_ / "user-dirs.dirs");
    if (c.user_dirs) write(config_ / "user-dirs.dirs", *c.user_dirs);
    std::string expected = c.expected;
    // Drops the five-character "$HOME" prefix and puts the real home in its place, e.g.
    // "$HOME/Documents/Talvenix" becomes home + "/Documents/Talvenix".
    if (expected.starts_with("$HOME")) expected = home_.string() + expected.substr(5);
    EXPECT_EQ(data_root(), fs::path(expected)) << c.user_dirs.value_or("<no file>");
  }
}

TEST_F(FoldersTest, DataRootIsAskedAnewAndFindsTheDefaultConfigFolder) {
  // With XDG_CONFIG_HOME unset, the settings file is looked for under ~/.config.
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  write(home_ / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\n");
  EXPECT_EQ(data_root(), home_ / "문서" / "Talvenix");
  env_.set("XDG_CONFIG_HOME", "relative/config");  // ignored, as the XDG rules say
  EXPECT_EQ(data_root(), home_ / "문서" / "Talvenix");
  // A changed HOME is seen at once, so the root is not cached; the new home has no settings file,
  // hence the default.
  env_.set("HOME", (root_ / "other").string());
  EXPECT_EQ(data_root(), root_ / "other" / "Talvenix");
  // Without a usable HOME, unset or empty, the root falls back to the relative path "Talvenix".
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(data_root(), fs::path("Talvenix"));
  env_.set("HOME", "");
  EXPECT_EQ(data_root(), fs::path("Talvenix"));
}

TEST_F(FoldersTest, PlainFolderNames) {
  for (std::string_view ok : {"2026-03-07 0905", "a", "...", ".hidden", "회의", " x "})
    EXPECT_TRUE(is_plain_folder_name(ok)) << ok;
  for (std::string_view bad : {"", ".", "..", "a/b", "/", "a\\b", "\\", "c:d", ":", "../x"})
    EXPECT_FALSE(is_plain_folder_name(bad)) << bad;
  // The string_view holds five bytes, the last a NUL, which would end the name early in a C path.
  EXPECT_FALSE(is_plain_folder_name(std::string_view("good\0", 5))) << "NUL cuts the path";
}

TEST_F(FoldersTest, MissingRootListsNothing) {
  EXPECT_TRUE(list_meetings().empty());
  // A data root that is a file instead of a folder still gives an empty list, not an error.
  write(root(), "the data root is a file");
  EXPECT_TRUE(list_meetings().empty());
}

TEST_F(FoldersTest, ListSkipsWhatIsNotAReadableRecord) {
  put("good", "good", "2026-03-07T09:05:03+09:00");
  write(root() / "stray.txt", "not a meeting");
  fs::create_directories(root() / "empty folder");
  write(root() / "bad" / "meta.json", "{\"id\":");
  // A file at the root level is skipped even though it holds a valid record; only meta.json inside
  // a folder counts.
  write(root() / "settings.json",
        R"({"id":"i","title":"t","started":"s","seconds":0,"status":"x"})");
  auto list = list_meetings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "good");
}

// Start texts are compared as bytes, descending, and each record keeps the id stored in its file,
// whatever its folder is called.
TEST_F(FoldersTest, ListIsNewestFirstByByteOrderAndKeepsTheFileId) {
  put("b", "b", "2026-03-07T09:05:03+09:00");
  put("a", "a", "2026-03-07T09:05:03.500+09:00");  // '.' sorts after '+': newer
  put("c", "c", "2026-03-08T00:00:00+09:00");
  put("d", "d", "2025-12-31T23:59:59.999999999+09:00");
  put("e", "e", "2026-03-07T09:05:03");      // a prefix of b's text: older
  put("k", "\xea\xb0\x80", "\xea\xb0\x80");  // non-ASCII bytes are greater than ASCII
  put("folder name", "stored id", "2000-01-01T00:00:00+09:00");
  std::vector<std::string> ids;
  for (const auto& m : list_meetings())
    ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"\xea\xb0\x80", "c", "a", "b", "e", "d", "stored id"}));
}

// Equal times keep the directory's order, in a short listing and in a long one that is read in
// slices side by side: ties and broken records fall across the slices' edges.
TEST_F(FoldersTest, EqualStartedKeepTheDirectoryOrder) {
  // 12 gives one tie of twelve; 1000 gives three values ('a', 'b', 'c' by i % 3) and enough
  // entries to be read in slices.
  for (int count : {12, 1000}) {
    SCOPED_TRACE(count);
    fs::remove_all(root());
    std::map<std::string, std::string> started;  // by folder; broken records have none
    for (int i = 0; i < count; ++i) {
      std::string name = "m" + std::to_string(i);
      // Every 97th entry from 5 on (5, 102, 199, …) is a broken record, so some fall on slice
      // edges.
      if (i % 97 == 5) {
        write(root() / name / "meta.json", "{\"id\":");
        continue;
      }
      started[name] = count == 12 ? "same" : std::string(1, static_cast<char>('a' + i % 3));
      put(name, name, started[name]);
    }
    std::vector<std::string> want;
    // The expected order starts from the directory's own order, then a stable sort by start text,
    // descending, so ties keep that order.
    for (const auto& e : fs::directory_iterator(root()))
      if (started.contains(e.path().filename().string()))
        want.push_back(e.path().filename().string());
    std::stable_sort(want.begin(), want.end(), [&](const std::string& a, const std::string& b) {
      return started[a] > started[b];
    });
    std::vector<std::string> ids;
    for (const auto& m : list_meetings())
      ids.push_back(m.id);
    EXPECT_EQ(ids, want);
  }
}

TEST_F(FoldersTest, FolderNameThatIsNotUtf8IsLeftOut) {
  put("ok", "ok", "1");
  write(root() / "bad\xff" / "meta.json", meta_pretty(Meta{"bad", "", "2", 0, "done", "", "", {}}));
  auto list = list_meetings();
  // The name is left out because its lossy UTF-8 form would not name the folder on disk.
  ASSERT_EQ(list.size(), 1u) << "the lossy name U+FFFD names no folder";
  EXPECT_EQ(list[0].id, "ok");
}

// Whatever lies where a record is read, the listing neither blocks nor reads without bound: the
// odd entry is left out and the others are listed.
TEST_F(FoldersTest, OddFilesNamedMetaJsonAreLeftOutWithoutBlocking) {
  put("good", "good", "2026-03-07T09:05:03+09:00");
  fs::create_directories(root() / "fifo");
  // A FIFO as meta.json would block a plain open-and-read; the listing must skip it.
  ASSERT_EQ(::mkfifo((root() / "fifo" / "meta.json").c_str(), 0600), 0);
  fs::create_directories(root() / "zero");
  // Through the link, meta.json reads as an endless stream of zero bytes, which an unbounded read
  // would never finish.
  fs::create_symlink("/dev/zero", root() / "zero" / "meta.json");
  fs::create_directories(root() / "folder" / "meta.json");
  fs::create_directories(root() / "huge");
  // A valid record padded past 16 MiB by an unknown key: too large to be one of ours.
  Meta m{"huge", "", "2030-01-01T00:00:00+09:00", 0, "done", "", "", {}};
  std::string text = meta_pretty(m);
  // Inserted just after the opening brace, keeping the JSON valid; 16u << 20 is 16 MiB of 'x',
  // making the file larger than the read limit.
  text.insert(1, "\"pad\":\"" + std::string(16u << 20, 'x') + "\",");
  write(root() / "huge" / "meta.json", text);
  fs::create_directories(root() / "linked");
  put("target", "linked", "2026-01-01T00:00:00+09:00");
  // Both "target" and "linked" then read the same record, so its id is listed twice, after "good",
  // which started later.
  fs::create_symlink("../target/meta.json", root() / "linked" / "meta.json");
  std::vector<std::string> ids;
  for (const auto& meta : list_meetings())
    ids.push_back(meta.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "linked", "linked"}))
      << "a link to a regular file is read as that file";
  EXPECT_FALSE(read_meta("fifo"));
  EXPECT_FALSE(read_meta("zero"));
  EXPECT_FALSE(read_meta("huge"));
}

// A new meeting's folder is made by exactly one claim; anything of that name makes it taken.
TEST_F(FoldersTest, AMeetingFolderIsClaimedOnceAndAnyEntryOfItsNameIsTaken) {
  EXPECT_FALSE(fs::exists(root()));
  // The first claim creates the data root as well as the folder and returns true.
  EXPECT_EQ(claim_meeting_dir("2026-03-07 0905 회의"), true) << "the data root is made as well";
  EXPECT_TRUE(fs::is_directory(root() / "2026-03-07 0905 회의"));
  EXPECT_EQ(claim_meeting_dir("2026-03-07 0905 회의"), false) << "claimed before";
  fs::create_directories(root() / "an empty folder");
  write(root() / "a file", "x");
  fs::create_symlink("elsewhere", root() / "a dangling link");
  // Any existing entry of the name, even a dangling link or a file, counts as taken and is left as
  // it is.
  for (const char* id : {"an empty folder", "a file", "a dangling link"})
    EXPECT_EQ(claim_meeting_dir(id), false) << id;
  EXPECT_EQ(read(root() / "a file"), "x");
  // ".." is not a plain folder name, so the claim gives no value at all instead of true or false.
  EXPECT_FALSE(claim_meeting_dir(".."));

  // Many claimers at once: each name goes to one of them.
  std::atomic<int> won{0};
  std::vector<std::thread> claimers;
  for (int t = 0; t < 8; ++t)
    claimers.emplace_back([&] {
      // An empty result counts as a loss, so only a real true adds to the winners.
      if (claim_meeting_dir("2026-03-07 0906").value_or(false)) ++won;
    });
  for (auto& t : claimers)
    t.join();
  EXPECT_EQ(won.load(), 1);

  // The outer result says whether the meeting could be locked at all, the inner one whether the
  // lock was got; with Wait::no a held lock gives false at once instead of waiting.
  auto held = lock_meeting("2026-03-07 0905 회의", files::FolderLock::Wait::no);
  ASSERT_TRUE(held && *held);
  auto second = lock_meeting("2026-03-07 0905 회의", files::FolderLock::Wait::no);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // A meeting folder that does not exist gives no result at all.
  EXPECT_FALSE(lock_meeting("no such meeting", files::FolderLock::Wait::no));
}

TEST(CleanTitle, RemovesTrimsAndCuts) {
  const std::string syllables45 = [] {
    std::string s;
    for (int i = 0; i < 45; ++i)
      s += "회";
    return s;
  }();
  std::string syllables40;
  for (int i = 0; i < 40; ++i)
    syllables40 += "회";
  const std::string a39 = std::string(39, 'a');
  struct Case {
    std::string title;
    std::string cleaned;
  };
  const std::vector<Case> cases = {
      {"  a/b:c  ", "abc"},
      {"/\\:*?\"<>|", ""},
      {" \t/ \u3000 |\n", ""},
      {"\u3000주간 회의\u3000", "주간 회의"},
      {"\u00a0\u2028x\u205f\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {syllables45, syllables40},
      {a39 + " tail", a39 + " "},
      {"  " + a39 + "b", a39 + "b"},
      {"a*b?c\"d<e>f|g\\h", "abcdefgh"},
      {"ctrl\x01.dots..", "ctrl\x01.dots.."},
      {std::string("회\0의", 7), "회의"},
      {std::string("\0 a \0", 6), "a"},
      {"  /  middle  space  :  ", "middle  space"},
      {"", ""},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"😀" + std::string(45, 'y'), "😀" + std::string(39, 'y')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clean_title(c.title), c.cleaned) << testing::PrintToString(c.title);
}

}  // namespace
}  // namespace talvenix::store
