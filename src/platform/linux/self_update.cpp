#include "platform/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/files.hpp"
#include "platform/linux/posix.hpp"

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

// Where dpkg lists the files of each installed package.
constexpr const char* kDpkgLists = "/var/lib/dpkg/info";

// Whether a list file (one absolute path a line) holds one of the names as a whole line.
bool list_names(const std::filesystem::path& list, const std::vector<std::string>& names) {
  auto read = files::read_file(list);
  if (!read) return false;
  const std::string& text = *read;
  for (const auto& name : names) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n'))
        return true;
    }
  }
  return false;
}

std::string package_of(const std::filesystem::path& list) {
  std::string name = list.stem().string();  // "talvenix:amd64.list" -> "talvenix:amd64"
  return name.substr(0, name.find(':'));
}

// The package whose file list in `lists` names `file`, or nullopt.
std::optional<std::string> owning_package(const std::filesystem::path& lists,
                                          const std::filesystem::path& file) {
  std::vector<std::string> names{file.lexically_normal().string()};
  std::error_code ec;
  auto real = std::filesystem::canonical(file, ec);
  if (!ec && real.string() != names[0]) names.push_back(real.string());
  for (std::size_t i = 0, n = names.size(); i < n; ++i)
    if (names[i].starts_with("/usr/")) names.push_back(names[i].substr(4));

  // The program's own package first: it is almost always the one.
  std::vector<std::filesystem::path> all;
  for (auto it = std::filesystem::directory_iterator(lists, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    if (package_of(it->path()) == "talvenix") {
      if (list_names(it->path(), names)) return package_of(it->path());
    } else {
      all.push_back(it->path());
    }
  }
  for (const auto& list : all)
    if (list_names(list, names)) return package_of(list);
  return std::nullopt;
}

// Writes `bytes` beside `target` and renames the new file over it (see install_update).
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
  files::Handle file(::mkstemp(temp.data()));
  if (!file.valid()) return cannot_write(errno);
  const int fd = posix::fd(file);
  auto give_up = [&](int e) {
    file = files::Handle();
    ::unlink(temp.c_str());
    return cannot_write(e);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = posix::retry_on_eintr(
        [&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return give_up(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return give_up(errno);
  if (::close(static_cast<int>(file.release())) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return cannot_write(e);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot replace {}: {}", target.string(), files::os_error_text(e)));
  }
  if (files::Handle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
    ::fsync(posix::fd(dir));
  return {};
}

// Why no new file can be made in `folder` by this process (the system's error text), or nullopt
// when one can. A read-only file system counts as not writable.
std::optional<std::string> folder_write_obstacle(const std::filesystem::path& folder) {
  // The effective ids decide, as they do for the file an install makes; a read-only file system
  // fails here too.
  if (::faccessat(AT_FDCWD, (folder.empty() ? std::filesystem::path(".") : folder).c_str(),
                  W_OK | X_OK, AT_EACCESS) != 0)
    return files::os_error_text(errno);
  return std::nullopt;
}

}  // namespace

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // After an install has renamed a new file over it, the link names the old, deleted file.
  std::string text = path.string();
  constexpr std::string_view kDeletedSuffix = " (deleted)";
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

std::optional<InstallObstacle> install_obstacle(const std::filesystem::path& executable,
                                                const std::filesystem::path& package_records) {
  const std::filesystem::path lists = package_records.empty() ? kDpkgLists : package_records;
  if (auto package = owning_package(lists, executable))
    return InstallObstacle{InstallObstacle::Kind::package_managed, executable, std::move(*package)};
  auto folder = folder_of(executable);
  if (auto why = folder_write_obstacle(folder))
    return InstallObstacle{InstallObstacle::Kind::folder_not_writable, folder, std::move(*why)};
  return std::nullopt;
}

Result<void> install_update(const std::filesystem::path& executable, std::string_view package) {
  return replace_file(executable, package);
}

std::string_view package_platform() {
  return kPackagePlatformName;
}

}  // namespace talvenix::platform
