#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace talvenix::files {
namespace {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talvenix-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Files, WriteReplacesWholeAndLeavesNoTemporaryFile) {
  fs::path file = dir_ / "meta.json";
  ASSERT_TRUE(write_file_atomic(file, std::string(100000, 'a')));
  ASSERT_TRUE(write_file_atomic(file, "short"));
  EXPECT_EQ(read_file(file), "short");
  ASSERT_TRUE(write_file_atomic(file, ""));
  EXPECT_EQ(read_file(file), "");
  std::string binary("\0\xff\r\n", 4);
  ASSERT_TRUE(write_file_atomic(file, binary));
  EXPECT_EQ(read_file(file), binary);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Files, ReplacedFileKeepsItsModeAndNewFileFollowsTheUmask) {
  fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "one"));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomic(file, "two"));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Files, ErrorsCarryTheFileSystemText) {
  auto missing = read_file(dir_ / "none");
  ASSERT_FALSE(missing);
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
  EXPECT_EQ(over_dir.error().full(), "Is a directory (os error 21)");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
      << "a failed write leaves no temporary file";
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST_F(Files, ReaderRacingWritersSeesOnlyWholeContents) {
  fs::path file = dir_ / "meta.json";
  // Contents of different lengths, each filled with its own letter: a cut or mixed read shows.
  std::vector<std::string> contents;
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
  while (writers_left.load() > 0 || reads < 50) {
    auto text = read_file(file);
    ++reads;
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

}  // namespace
}  // namespace talvenix::files
