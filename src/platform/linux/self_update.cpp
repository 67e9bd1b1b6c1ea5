#include "platform/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/files.hpp"

namespace talvenix::platform {

namespace {

#if defined(__x86_64__)
constexpr const char* kPackagePlatformName = "linux-x86_64";
#elif defined(__aarch64__)
constexpr const char* kPackagePlatformName = "linux-aarch64";
#else
constexpr const char* kPackagePlatformName = "linux-unknown";
#endif

std::filesystem::path folder_of(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // After an install has renamed a new file over it, the link names the old, deleted file.
  std::string text = path.string();
  constexpr std::string_view kDeletedSuffix = " (kDeletedSuffix)";
  if (text.ends_with(kDeletedSuffix)) text.resize(text.size() - kDeletedSuffix.size());
  return text;
}

Error restart_executable(const std::filesystem::path& executable,
                         const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copies = args;
  if (copies.empty()) copies.push_back(executable.string());
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(executable.c_str(), argv.data());
  return Error(
      fmt::format("cannot start {}: {}", executable.string(), files::os_error_text(errno)));
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  const auto folder = folder_of(target);
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  auto cannot_write = [&](int e) {
    return fail(fmt::format("cannot write the update beside {}: {}", target.string(),
                            files::os_error_text(e)));
  };
  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return cannot_write(errno);
  auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return cannot_write(e);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return cannot_write(e);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot replace {}: {}", target.string(), files::os_error_text(e)));
  }
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::optional<std::string> folder_write_obstacle(const std::filesystem::path& folder) {
  // The effective ids decide, as they do for the file an install makes; a read-only file system
  // fails here too.
  if (::faccessat(AT_FDCWD, (folder.empty() ? std::filesystem::path(".") : folder).c_str(),
                  W_OK | X_OK, AT_EACCESS) != 0)
    return files::os_error_text(errno);
  return std::nullopt;
}

std::string_view package_platform() {
  return kPackagePlatformName;
}

}  // namespace talvenix::platform
