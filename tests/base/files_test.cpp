/*
 * Exercises the file layer: Handle's ownership of descriptors, whole replacement of files through
 * temporary files and symbolic links, error texts in the system's wording, bounded reads of
 * records, Folder listings, the sweep of abandoned temporary files, and FolderLock. Several tests
 * race threads against each other or fork children that are killed with SIGKILL. They then check
 * that a reader sees only a whole earlier content and that the folder holds nothing but the
 * record. Fixture tests work in a folder of their own, so entry counts in it are exact.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace talvenix::files {
namespace {

namespace fs = std::filesystem;

// The one owner of descriptors: a move hands it on, and the descriptor is closed exactly once.
TEST(Handle, MovesOwnershipAndClosesOnce) {
  // With O_CLOEXEC, F_GETFD returns exactly FD_CLOEXEC while the descriptor is open and -1 once it
  // is closed. That is how the checks below tell the two apart.
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  std::optional<Handle> moved;
  {
    Handle first(raw);
    moved.emplace(std::move(first));
    // The moved-from handle must let go of raw; otherwise its destruction at the closing brace
    // would close the descriptor that moved still owns.
    EXPECT_FALSE(first.valid());
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC) << "still open after the moved-from one died";
  ASSERT_TRUE(moved->close());
  EXPECT_FALSE(moved->valid());
  EXPECT_TRUE(moved->close()) << "a second close does nothing";
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  // A close the system refuses reports its error.
  auto refused = Handle(raw).close();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), os_error_text(EBADF));
}

class Files : public testing::Test {
 protected:
  test::TempDir tmp_{"talvenix-files"};
  // dir_ refers into tmp_, so it must stay declared after tmp_, since members are initialized in
  // declaration order.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(Files, WriteReplacesWholeAndLeavesNoTemporaryFile) {
  fs::path file = dir_ / "meta.json";
  // A 100000-byte content followed by "short" shows that a replacement leaves none of the old tail
  // behind.
  ASSERT_TRUE(write_file_atomic(file, std::string(100000, 'a')));
  ASSERT_TRUE(write_file_atomic(file, "short"));
  EXPECT_EQ(read_file(file), "short");
  ASSERT_TRUE(write_file_atomic(file, ""));
  EXPECT_EQ(read_file(file), "");
  std::string binary("\0\xff\r\n", 4);
  ASSERT_TRUE(write_file_atomic(file, binary));
  EXPECT_EQ(read_file(file), binary);
  // A count of one means every write's temporary file was renamed onto meta.json or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Files, ReplacedFileKeepsItsModeAndNewFileFollowsTheUmask) {
  fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "one"));
  // The umask can only be read by setting it, so it is set to 0 and restored at once. A new file
  // gets 0666 less the mask, for example 0644 under 022.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // After the mode is narrowed to 0600, the replacement must carry that mode over rather than take
  // the umask's.
  ASSERT_TRUE(write_file_atomic(file, "two"));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Files, ErrorsCarryTheFileSystemText) {
  auto missing = read_file(dir_ / "none");
  ASSERT_FALSE(missing);
  // Errors read as the system's text followed by "(os error N)", with N the errno value.
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
  auto folder = read_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().full(), "Is a directory (os error 21)");

  auto no_folder = write_file_atomic(dir_ / "absent" / "f", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().full(), "No such file or directory (os error 2)");
  std::ofstream(dir_ / "plain") << "x";
  auto not_dir = write_file_atomic(dir_ / "plain" / "f", "x");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().full(), "Not a directory (os error 20)");
  fs::create_directory(dir_ / "target");
  auto over_dir = write_file_atomic(dir_ / "target", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().full(),
            (dir_ / "target").string() + " is a folder, not a regular file: nothing was written");
  // Two entries are plain and target: none of the failed writes left a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
      << "a failed write leaves no temporary file";
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST_F(Files, ErrorCodesOfTheLibraryReadAsTheSystemsTexts) {
  // What std::filesystem reports, in either category, reads as the system's text; a code of
  // another kind keeps its own message.
  std::ofstream(dir_ / "plain") << "x";
  // create_directories below a regular file fails with ENOTDIR, giving a code made by the library
  // itself rather than a hand-built one.
  std::error_code not_dir;
  fs::create_directories(dir_ / "plain" / "sub", not_dir);
  ASSERT_TRUE(not_dir);
  struct Case {
    std::error_code code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {not_dir, "Not a directory (os error 20)"},
      {std::make_error_code(std::errc::no_such_file_or_directory),
       "No such file or directory (os error 2)"},
      {std::error_code(EACCES, std::system_category()), "Permission denied (os error 13)"},
      {std::make_error_code(std::future_errc::broken_promise),
       std::make_error_code(std::future_errc::broken_promise).message()},
  };
  // Codes in the generic and the system category both map to the system's text; the future
  // category keeps its own message.
  for (const auto& c : cases)
    EXPECT_EQ(os_error_text(c.code), c.text) << c.code;
}

TEST_F(Files, ReaderRacingWritersSeesOnlyWholeContents) {
  fs::path file = dir_ / "meta.json";
  // Contents of different lengths, each filled with its own letter: a cut or mixed read shows.
  std::vector<std::string> contents;
  // The sizes run 4096, 32768, ..., 4096*36 bytes, one letter each from a to f. Since no two
  // match, any torn or mixed read equals none of them.
  for (int i = 0; i < 6; ++i)
    contents.push_back(std::string(4096 * (1 + 7 * i), char('a' + i)));
  ASSERT_TRUE(write_file_atomic(file, contents[0]));
  std::atomic<int> writers_left{4};
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        if (!write_file_atomic(file, contents[(w + i) % contents.size()])) ++failed_writes;
      }
      --writers_left;
    });
  }
  int reads = 0, bad = 0;
  // Reading goes on while a writer runs and at least 50 times, so the check never passes with too
  // few reads when the writers finish fast.
  while (writers_left.load() > 0 || reads < 50) {
    auto text = read_file(file);
    ++reads;
    // An empty read counts as bad too, since every content written is non-empty.
    if (!text || text->empty() ||
        std::find(contents.begin(), contents.end(), *text) == contents.end())
      ++bad;
  }
  for (auto& t : writers)
    t.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Sorted, so comparisons do not depend on the order of the directory listing.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What may lie where a record is read: nothing blocks, nothing is read without bound.
TEST_F(Files, RecordReadsNeverBlockAndAreBounded) {
  // Opening the FIFO for reading would block without a writer, and /dev/zero never ends. Both must
  // be refused before reading.
  fs::path fifo = dir_ / "fifo", zero = dir_ / "zero", big = dir_ / "big", edge = dir_ / "edge";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  fs::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "plain") << "{}";
  fs::create_symlink("plain", dir_ / "link");
  // Sparse files: their size is stated without writing the bytes.
  std::ofstream(big).close();
  // The table takes 16777216 as the limit: big, one byte over, is refused by read_record but read
  // whole by read_file, while edge at exactly the limit is accepted.
  fs::resize_file(big, kMaxRecordBytes + 1);
  std::ofstream(edge).close();
  fs::resize_file(edge, kMaxRecordBytes);

  struct Case {
    std::string name;
    std::string record;  // what read_record gives: the text's size, or the error
    std::string file;    // what read_file gives
  };
  const std::vector<Case> cases = {
      {"fifo", "not a regular file", "not a regular file"},
      {"zero", "not a regular file", "not a regular file"},
      {"folder", "Is a directory (os error 21)", "Is a directory (os error 21)"},
      {"missing", "No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {"big", "larger than 16777216 bytes", "16777217 bytes"},
      {"edge", "16777216 bytes", "16777216 bytes"},
      {"plain", "2 bytes", "2 bytes"},
      {"link", "2 bytes", "2 bytes"},
  };
  // Turns each result into its size or its error text, so all three readers are checked against
  // one table.
  auto shown = [](const Result<std::string>& r) {
    return r ? std::to_string(r->size()) + " bytes" : r.error().full();
  };
  // The Folder reads by names relative to the opened folder, and must give the same answers as the
  // full-path read.
  auto folder = Folder::open(dir_);
  ASSERT_TRUE(folder) << folder.error().full();
  for (const auto& c : cases) {
    EXPECT_EQ(shown(read_record(dir_ / c.name)), c.record) << c.name;
    EXPECT_EQ(shown(folder->read_record(c.name)), c.record) << c.name << " through the folder";
    EXPECT_EQ(shown(read_file(dir_ / c.name)), c.file) << c.name;
  }
  auto none = Folder::open(dir_ / "missing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "No such file or directory (os error 2)");
}

TEST_F(Files, FolderListsEveryEntryOnceInListingOrder) {
  std::vector<std::string> made;
  // Three hundred folders and one file: the Folder must list every one of them, each name once.
  for (int i = 0; i < 300; ++i) {
    made.push_back("entry " + std::to_string(i));
    fs::create_directory(dir_ / made.back());
  }
  std::ofstream(dir_ / "a file").close();
  made.push_back("a file");
  auto folder = Folder::open(dir_);
  ASSERT_TRUE(folder);
  std::vector<std::string> expected;
  for (const auto& entry : fs::directory_iterator(dir_))
    expected.push_back(entry.path().filename().string());
  // The comparison is with directory_iterator's own unsorted order, not a sorted one.
  EXPECT_EQ(folder->entry_names(), expected) << "the same order as the directory listing";
  EXPECT_EQ(folder->entry_names(), expected) << "a second listing starts from the beginning";
  std::sort(made.begin(), made.end());
  // Both lists are sorted, which shows the listing created or removed nothing.
  EXPECT_EQ(names_in(dir_), made);
}

// A link is written through to its final target: the link stays a link and the target holds the
// new text; the temporary file lies beside the target and is gone afterwards.
TEST_F(Files, WritesThroughSymbolicLinks) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "dotfiles" / "app");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link (in home) -> target text
    std::string target;  // the file that must hold the text (from dir_)
  };
  const std::vector<Case> cases = {
      {"relative link", {{"home/a.json", "../dotfiles/app/a.json"}}, "dotfiles/app/a.json"},
      {"absolute link",
       {{"home/b.json", (dir_ / "dotfiles/app/b.json").string()}},
       "dotfiles/app/b.json"},
      {"chain of links",
       {{"home/c.json", "c2.json"}, {"home/c2.json", "../dotfiles/app/c.json"}},
       "dotfiles/app/c.json"},
      {"link to a file not there yet",
       {{"home/d.json", "../dotfiles/app/new.json"}},
       "dotfiles/app/new.json"},
  };
  for (const auto& c : cases) {
    for (const auto& [link, target] : c.links)
      fs::create_symlink(target, dir_ / link);
    // This case has no target beforehand; the write must create the file through the dangling
    // link.
    if (c.name != "link to a file not there yet") {
      std::ofstream(dir_ / c.target) << "old";
      // A mode of 0600 differs from the umask default, so the check below shows the replacement
      // kept the target's mode.
      fs::permissions(dir_ / c.target, fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::path written = dir_ / c.links.front().first;
    ASSERT_TRUE(write_file_atomic(written, "new text")) << c.name;
    // The link itself must survive: the rename lands on the resolved target, not on the link path.
    EXPECT_TRUE(fs::is_symlink(written)) << c.name;
    EXPECT_EQ(read_file(written), "new text") << c.name;
    EXPECT_EQ(read_file(dir_ / c.target), "new text") << c.name;
    if (c.name != "link to a file not there yet") {
      EXPECT_EQ(fs::status(dir_ / c.target).permissions(),
                fs::perms::owner_read | fs::perms::owner_write)
          << c.name << ": the target keeps its mode";
    }
  }
  // Temporary files lie beside the target, so both the link folder and the target folder are
  // checked for leftovers.
  for (const auto& folder : {dir_ / "home", dir_ / "dotfiles" / "app"}) {
    for (const auto& name : names_in(folder))
      EXPECT_FALSE(name.ends_with(".tmp")) << folder << "/" << name;
  }
  // A link pointing to itself cannot be resolved: the write fails with ELOOP and the link stays as
  // it was.
  fs::create_symlink("loop.json", dir_ / "home" / "loop.json");
  auto loop = write_file_atomic(dir_ / "home" / "loop.json", "x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().full(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(dir_ / "home" / "loop.json"));
}

TEST(TemporaryNames, OnlyTheWritersOwnFormForTheTarget) {
  // The accepted form is a dot, the target's name, a dot, exactly 16 lowercase hex digits and
  // ".tmp". Each refused case changes one part: upper case, 15 or 17 digits, a non-hex digit, an
  // extra suffix, a missing dot, the wrong case, the wrong separator or another target.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".meta.json.0123456789abcdef.tmp", true},
      {".meta.json.ffffffffffffffff.tmp", true},
      {".meta.json.0123456789ABCDEF.tmp", false},
      {".meta.json.0123456789abcde.tmp", false},
      {".meta.json.0123456789abcdef0.tmp", false},
      {".meta.json.0123456789abcdeg.tmp", false},
      {".meta.json.0123456789abcdef.tmp.bak", false},
      {"meta.json.0123456789abcdef.tmp", false},
      {".meta.json.0123456789abcdef.TMP", false},
      {".meta.json-0123456789abcdef.tmp", false},
      {".settings.json.0123456789abcdef.tmp", false},
      {".meta.json.tmp", false},
      {"meta.json", false},
  };
  for (const auto& [name, ours] : cases)
    EXPECT_EQ(is_temporary_name(name, "meta.json"), ours) << name;
  EXPECT_TRUE(is_temporary_name(".settings.json.00000000000000aa.tmp", "settings.json"));
}

TEST_F(Files, SweepRemovesOnlyAbandonedTemporaries) {
  const std::string abandoned = ".meta.json.0123456789abcdef.tmp";
  const std::string held = ".meta.json.1111111111111111.tmp";
  std::ofstream(dir_ / abandoned) << "{\"cut";
  std::ofstream(dir_ / held) << "{\"being written";
  std::ofstream(dir_ / "meta.json") << "{}";
  const std::vector<std::string> kept_names = {".meta.json.0123456789ABCDEF.tmp", ".meta.json.tmp",
                                               ".settings.json.0123456789abcdef.tmp",
                                               ".meta.json.0123456789abcdef.tmp.bak", "notes.tmp"};
  for (const auto& name : kept_names)
    std::ofstream(dir_ / name) << "x";
  // A folder, a link and a FIFO named like temporaries must survive the sweep, as the comparison
  // below checks.
  fs::create_directory(dir_ / ".meta.json.2222222222222222.tmp");
  fs::create_symlink("meta.json", dir_ / ".meta.json.3333333333333333.tmp");
  ASSERT_EQ(::mkfifo((dir_ / ".meta.json.4444444444444444.tmp").c_str(), 0600), 0);
  // A live writer holds its temporary file locked.
  int writer = ::open((dir_ / held).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  std::vector<std::string> before = names_in(dir_);
  // The count returned is of files removed: only the unlocked regular one.
  EXPECT_EQ(remove_abandoned_temporaries(dir_, "meta.json"), 1u);
  std::vector<std::string> after = names_in(dir_);
  before.erase(std::find(before.begin(), before.end(), abandoned));
  EXPECT_EQ(after, before);

  ::close(writer);  // the writer is gone: its file is abandoned now
  // Closing released the lock, so the same sweep now takes held too.
  EXPECT_EQ(remove_abandoned_temporaries(dir_, "meta.json"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / held));
  // A missing folder yields 0 rather than an error.
  EXPECT_EQ(remove_abandoned_temporaries(dir_ / "missing", "meta.json"), 0u);
}

// Writer processes killed at random moments leave temporary files; the sweep takes every one of
// them and the record itself is always whole.
TEST_F(Files, SweepAfterKilledWritersLeavesTheWholeRecordOnly) {
  fs::path file = dir_ / "meta.json";
  const std::string first(3000, 'a'), second(9000, 'b');
  ASSERT_TRUE(write_file_atomic(file, first));
  int left_behind = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes forever, alternating between the two contents, and never returns to the
    // test's code; only the kill ends it.
    if (child == 0) {
      for (int i = 0;; ++i)
        (void)write_file_atomic(file, i % 2 ? first : second);
    }
    // The delay cycles from 500 to 2250 µs over eight rounds, so kills land at different points of
    // a write.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 250 * (round % 8)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Counted only for the printout, since a kill between writes leaves nothing behind.
    for (const auto& name : names_in(dir_))
      left_behind += is_temporary_name(name, "meta.json");
    remove_abandoned_temporaries(dir_, "meta.json");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"meta.json"}) << "round " << round;
    auto text = read_file(file);
    EXPECT_TRUE(text == first || text == second) << "round " << round;
  }
  std::cout << left_behind << " of 40 kills left a temporary file\n";
}

// A folder lock held by a live process keeps others out, in that process and in others, and the
// system lets go of it when its holder is killed.
TEST_F(Files, OnlyARegularFileIsReplacedDirectlyOrThroughALink) {
  fs::create_directories(dir_ / "links");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  // /dev/zero's numbers, made here: the test never writes near the real one.
  const bool have_device = ::mknod((dir_ / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  std::vector<std::pair<std::string, std::string>> targets = {{"fifo", "a FIFO"},
                                                              {"folder", "a folder"}};
  if (have_device) {
    targets.emplace_back("zero", "a character device");
  } else {
    std::cout << "[ SKIPPED  ] the character device: mknod refused here (" << os_error_text(errno)
              << ")\n";
  }
  for (const auto& [name, kind] : targets) {
    const fs::path target = dir_ / name;
    // The target's inode, mode and device numbers are kept, so any replacement or change of it
    // shows afterwards.
    struct stat before {};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0) << name;
    const fs::path link = dir_ / "links" / (name + ".json");
    fs::create_symlink("../" + name, link);
    const std::string refused = ", not a regular file: nothing was written";
    // The link's message names the path the link leads to as joined, links/../name, without
    // normalizing it.
    const std::map<fs::path, std::string> errors = {
        {target, target.string() + " is " + kind + refused},
        {link, link.string() + " leads to " + (dir_ / "links" / ".." / name).string() +
                   ", which is " + kind + refused}};
    for (const auto& [written, error] : errors) {
      auto r = write_file_atomic(written, "{}");
      ASSERT_FALSE(r) << written << " was written";
      EXPECT_EQ(r.error().full(), error) << written;
      struct stat after {};
      ASSERT_EQ(::lstat(target.c_str(), &after), 0) << written;
      // An unchanged inode means the target was not replaced by a new file.
      EXPECT_EQ(after.st_ino, before.st_ino) << written << ": replaced";
      EXPECT_EQ(after.st_mode, before.st_mode) << written;
      EXPECT_EQ(after.st_rdev, before.st_rdev) << written;
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / "links" / (name + ".json"))) << name;
  }
  for (const auto& folder : {dir_, dir_ / "links"}) {
    for (const auto& name : names_in(folder))
      EXPECT_FALSE(name.ends_with(".tmp")) << folder << "/" << name;
  }
}

TEST_F(Files, AFolderLockIsHeldUntilItsHolderGoesHoweverItGoes) {
  using Wait = FolderLock::Wait;
  // take yields an error when the folder cannot be used, and an empty lock when someone else holds
  // it. With Wait::no it returns at once.
  auto held = FolderLock::take(dir_, Wait::no);
  ASSERT_TRUE(held && *held);
  auto second = FolderLock::take(dir_, Wait::no);
  ASSERT_TRUE(second);
  // A second take in the same process is refused too, so the lock is not shared within a process.
  EXPECT_FALSE(*second) << "a second lock in the same process";
  held->reset();
  ASSERT_TRUE(FolderLock::take(dir_, Wait::no).value().has_value());

  // The pipe lets the child report whether it got the lock before the parent tests it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FolderLock::take(dir_, Wait::no);
    const char ok = lock && *lock ? 'y' : 'n';
    // _exit leaves without running the test's cleanup, and pause keeps the child alive holding the
    // lock until it is killed.
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    for (;;)
      ::pause();
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_FALSE(FolderLock::take(dir_, Wait::no).value().has_value()) << "held by another process";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The kill released the child's lock, so even the waiting take returns at once with the lock.
  EXPECT_TRUE(FolderLock::take(dir_, Wait::yes).value().has_value()) << "free once it died";

  // A missing folder is an error, not an empty lock.
  auto missing = FolderLock::take(dir_ / "missing", Wait::no);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace talvenix::files
