// The self-update layer on the real file system: what the program learns of its own executable
// once an update has been installed over it. The test runs again from a copy of its program,
// which installs an update over itself.
#include "platform/self_update.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_home.hpp"

namespace talvenix::platform {
namespace {

constexpr const char* kReportVariable = "TALVENIX_TEST_EXECUTABLE_REPORT";

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SelfUpdate, TheExecutableKeepsItsPathOnceAnUpdateIsInstalledOverIt) {
  if (const char* report = std::getenv(kReportVariable)) {
    // The copy: install over itself, then say where it runs from.
    const auto before = current_executable();
    auto installed = install_update(before, "the new program");
    std::ofstream(report) << (installed ? "" : installed.error().full() + "\n") << before.string()
                          << "\n"
                          << current_executable().string();
    return;
  }
  test::TempDir dir;
  const auto copy = dir.path() / "talvenix";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const auto report = dir.path() / "report";
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kReportVariable, report.c_str(), 1);
    ::execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(report), copy.string() + "\n" + copy.string());
  EXPECT_EQ(slurp(copy), "the new program");
}

}  // namespace
}  // namespace talvenix::platform
