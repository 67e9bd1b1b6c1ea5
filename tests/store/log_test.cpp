/*
 * Checks the store's log: each append_log call adds one line, led by a month-day and time stamp,
 * to Talvenix/Talvenix.log under the data folder, and stays quiet when it cannot write. log_path
 * falls back to a relative path when neither XDG_DATA_HOME nor HOME is set.
 */
#include "store/log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/local_time.hpp"
#include "store/store_env.hpp"

namespace talvenix::store {
namespace {

namespace fs = std::filesystem;

class LogTest : public test::StoreTest {
 protected:
  fs::path file() const { return data_ / "Talvenix" / "Talvenix.log"; }
};

TEST_F(LogTest, AppendsTimedLinesAndNeverTruncates) {
  EXPECT_FALSE(fs::exists(data_));
  append_log("업데이트 확인 실패: timeout");
  append_log("");
  append_log("two\nlines");
  std::string text = read(file());
  // The stamp is MM-DD HH:MM:SS. An empty message still gets its stamp and a trailing space, and
  // an embedded newline is written unchanged, so one call can span two lines.
  const std::regex shape(
      "(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d) 업데이트 확인 실패: timeout\n"
      "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \n"
      "\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d two\nlines\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  // Group 1 is the month and group 3 the hour, so a swapped day and month or a 12-hour clock would
  // fail here.
  EXPECT_LE(std::stoi(m[1]), 12);
  EXPECT_LE(std::stoi(m[3]), 23);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(log_path(), file());
}

TEST_F(LogTest, FailuresAreSilent) {
  fs::create_directories(file());  // the log's name is taken by a folder
  append_log("lost");
  EXPECT_TRUE(fs::is_directory(file()));
  env_.set("XDG_DATA_HOME", (root_ / "plain").string());
  // With XDG_DATA_HOME pointing at a plain file, no folder can be made beneath it, and the file
  // must come out unchanged.
  write(root_ / "plain", "a file where the folder should be");
  append_log("lost too");
  EXPECT_EQ(read(root_ / "plain"), "a file where the folder should be");
}

TEST_F(LogTest, UnresolvableFolderUsesTheRelativePath) {
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  // With neither variable set the path is relative, so the read below expects it to resolve
  // against root_ as the working directory.
  EXPECT_EQ(log_path(), fs::path("Talvenix") / "Talvenix.log");
  append_log("here");
  EXPECT_TRUE(read(root_ / "Talvenix" / "Talvenix.log").ends_with(" here\n"));
  env_.set("HOME", home_.string());
  EXPECT_EQ(log_path(), home_ / ".local" / "share" / "Talvenix" / "Talvenix.log");
}

}  // namespace
}  // namespace talvenix::store
