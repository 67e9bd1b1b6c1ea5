// The loader of the libraries the program opens at run time, and the program's two users of it
// on a machine where the library is missing: the test runs again in a child process whose mount
// namespace shows /dev/null in place of the library, which is how the dynamic loader sees a
// machine without it.
#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/audio_device.hpp"
#include "net/http_client.hpp"
#include "platform/linux/pulse_device.hpp"

extern char** environ;

namespace talvenix::platform {
namespace {

constexpr const char* kHiddenMarker = "TALVENIX_TEST_LIBRARY_HIDDEN";
constexpr int kNoNamespace = 77;

bool library_is_hidden() {
  return std::getenv(kHiddenMarker) != nullptr;
}

// The file the dynamic loader finds for `soname`.
std::string library_file(const char* soname, const char* any_function) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return {};
  Dl_info info{};
  void* function = dlsym(handle, any_function);
  return function && dladdr(function, &info) && info.dli_fname ? info.dli_fname : "";
}

// Runs the current test again in a child that sees /dev/null in place of `file`; its exit
// status, or kNoNamespace where mount namespaces are not available.
int run_current_test_without(const std::string& file) {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const std::string marker = std::string(kHiddenMarker) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    env.push_back(*e);
  env.push_back(const_cast<char*>(marker.c_str()));
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};

  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(kNoNamespace);
    execve(self, argv, env.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the parent: runs the current test again without the library that holds `any_function`,
// and checks that the run passed.
void run_again_without(const char* soname, const char* any_function) {
  const std::string file = library_file(soname, any_function);
  ASSERT_FALSE(file.empty()) << soname;
  const int status = run_current_test_without(file);
  if (status == kNoNamespace) GTEST_SKIP() << "no mount namespace to hide " << file << " in";
  EXPECT_EQ(status, 0) << "the run without " << file << " failed";
}

TEST(SharedLibrary, OpensASystemLibraryAndFindsItsFunctionsByName) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().full();
  auto length = libc->function<decltype(&std::strlen)>("strlen");
  ASSERT_TRUE(length) << length.error().full();
  EXPECT_EQ((*length)("talvenix"), 8u);

  auto missing = libc->function<void (*)()>("talvenix_no_such_function");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "libc.so.6 has no talvenix_no_such_function");
}

TEST(SharedLibrary, AMissingLibraryGivesTheLoadersTextNamingIt) {
  auto missing = SharedLibrary::open("libtalvenix-missing.so.0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("libtalvenix-missing.so.0"), std::string::npos)
      << missing.error().full();
}

// Without libcurl the program still starts; every request says why it cannot be made.
TEST(SharedLibrary, WithoutLibcurlAClientCannotBeMadeAndSaysWhy) {
  if (!library_is_hidden()) return run_again_without(kCurlLibrary, "curl_easy_init");
  auto client = net::http_client();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), ErrorKind::client_build);
  EXPECT_EQ(client.error().outer(), net::kClientBuildFailure);
  EXPECT_NE(client.error().root().find(kCurlLibrary), std::string::npos) << client.error().full();
}

// Without libpulse the program still starts; the sound devices are simply not there.
TEST(SharedLibrary, WithoutLibpulseThereIsNoSoundDevice) {
  if (!library_is_hidden()) return run_again_without("libpulse.so.0", "pa_strerror");
  auto host = pulse::make_host();
  EXPECT_EQ(host->default_device(capture::Flow::capture), nullptr);
  EXPECT_EQ(host->default_device(capture::Flow::render), nullptr);
}

}  // namespace
}  // namespace talvenix::platform
