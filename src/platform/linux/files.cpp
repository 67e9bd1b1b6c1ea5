// POSIX side of base/files.hpp and base/file_view.hpp: kept here so the portable core includes no
// OS header.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/file_view.hpp"
#include "base/files.hpp"
#include "platform/linux/posix.hpp"

namespace talvenix::files {

Result<void> Handle::close() {
  if (!valid()) return {};
  // Linux frees the descriptor even when the close is interrupted.
  if (::close(static_cast<int>(release())) != 0 && errno != EINTR)
    return fail(os_error_text(errno));
  return {};
}

void Handle::reset() noexcept {
  if (valid()) ::close(static_cast<int>(release()));
}

namespace {

using posix::retry_on_eintr;

std::unexpected<Error> os_fail(int errno_value) {
  return fail(os_error_text(errno_value));
}

std::uint64_t random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return os_fail(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens `path` without blocking (a FIFO or a device never stalls the caller) and keeps it only
// when it is a regular file; its length goes to `size`.
Result<Handle> open_regular(const std::filesystem::path& path, int flags, std::uint64_t* size) {
  Handle fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return os_fail(errno);
  struct stat st {};
  if (::fstat(posix::fd(fd), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Reads up to `length` bytes at `offset`; fewer only where the file ends.
Result<std::size_t> read_fully_at(int fd, std::uint64_t offset, char* out, std::size_t length) {
  std::size_t have = 0;
  while (have < length) {
    ssize_t n = retry_on_eintr(
        [&] { return ::pread(fd, out + have, length - have, static_cast<off_t>(offset + have)); });
    if (n < 0) return os_fail(errno);
    if (n == 0) break;  // the end of the file
    have += static_cast<std::size_t>(n);
  }
  return have;
}

}  // namespace

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text (possibly a static one, not the buffer).
  const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

std::string os_error_text(const std::error_code& code) {
  // Both categories carry errno values here.
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return os_error_text(code.value());
  return code.message();
}

namespace {

// The file a write of `path` must replace: the final target when `path` is a symbolic link
// (relative links resolve against the folder of the link that holds them), else `path` itself.
// A link to a target that does not exist yet names the file to create.
Result<std::filesystem::path> final_target(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    if (hops == 40) return os_fail(ELOOP);
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return os_fail(errno);
    if (static_cast<std::size_t>(n) == link.size()) return os_fail(ENAMETOOLONG);
    link.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(link);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

// How a file that is not a regular one is named in an error.
const char* kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

std::string temporary_name(std::string_view target_name) {
  return fmt::format(".{}.{:016x}.tmp", target_name, random_suffix());
}

}  // namespace

bool is_temporary_name(std::string_view name, std::string_view target_name) {
  // "." target "." 16 hexadecimal digits ".tmp"
  constexpr std::size_t kDigits = 16;
  if (name.size() != 1 + target_name.size() + 1 + kDigits + 4) return false;
  if (name[0] != '.' || name.substr(1, target_name.size()) != target_name) return false;
  name.remove_prefix(1 + target_name.size());
  if (name[0] != '.' || !name.ends_with(".tmp")) return false;
  return name.substr(1, kDigits).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // A link is written through, so that the link and its target never part.
  auto resolved = final_target(path);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::filesystem::path& target = *resolved;
  // Only a regular file is replaced: a FIFO, a device, a folder or a socket at the end of the
  // path stays as it is, and the write is refused.
  if (struct stat existing{};
      ::lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    const char* kind = kind_of_file(existing.st_mode);
    if (target == path)
      return fail(
          fmt::format("{} is {}, not a regular file: nothing was written", path.string(), kind));
    return fail(fmt::format("{} leads to {}, which is {}, not a regular file: nothing was written",
                            path.string(), target.string(), kind));
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A fresh name beside the target; O_EXCL makes the file ours and the umask gives its mode.
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = (folder / temporary_name(target.filename().string())).string();
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return os_fail(errno);
  }
  if (raw < 0) return os_fail(EEXIST);
  Handle fd(raw);
  // Held until the rename: the start-up sweep leaves a temporary file alone while its writer
  // lives (the lock goes with the process).
  ::flock(posix::fd(fd), LOCK_EX);
  auto discard = [&](int err) {
    ::unlink(temp.c_str());
    return os_fail(err);
  };
  // A replaced file keeps its mode (a private file stays private).
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    ::fchmod(posix::fd(fd), old.st_mode & 07777);
  if (auto w = write_all(posix::fd(fd), bytes); !w) {
    ::unlink(temp.c_str());
    return w;
  }
  if (::fsync(posix::fd(fd)) != 0) return discard(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(errno);
  if (auto closed = fd.close(); !closed) return closed;
  Handle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid())
    ::fsync(posix::fd(dir));  // the rename is done; a failed folder sync loses nothing
  return {};
}

std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder,
                                         std::string_view target_name) {
  auto opened = Folder::open(folder);
  if (!opened) return 0;
  const int dir_fd = posix::fd(opened->fd_);
  std::vector<std::string> names = opened->entry_names();
  std::erase_if(names,
                [&](const std::string& name) { return !is_temporary_name(name, target_name); });
  std::size_t removed = 0;
  for (const auto& name : names) {
    Handle file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) continue;
    struct stat held {};
    if (::fstat(posix::fd(file), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A writer that still lives holds the lock.
    if (::flock(posix::fd(file), LOCK_EX | LOCK_NB) != 0) continue;
    // Only the file that was checked goes, not one that took its name meanwhile.
    struct stat named {};
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The whole of an open file, at most `limit` bytes: one read when the file is no larger than it
// says (the one byte more shows the end).
Result<std::string> read_whole(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  auto stated = static_cast<std::uint64_t>(st.st_size);
  auto too_large = [&] { return fail(fmt::format("larger than {} bytes", limit)); };
  if (stated > limit) return too_large();
  std::string out;
  std::size_t have = 0;
  std::size_t room = static_cast<std::size_t>(stated) + 1;
  for (;;) {
    if (have == out.size()) {
      if (have > limit) return too_large();
      std::size_t grown = std::max(room, have * 2);
      if (limit != kNoLimit)
        grown = std::min<std::size_t>(grown, static_cast<std::size_t>(limit) + 1);
      out.resize(std::max(grown, have + 1));
    }
    ssize_t n = retry_on_eintr([&] { return ::read(fd, out.data() + have, out.size() - have); });
    if (n < 0) return os_fail(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // A short read once the stated size is in: the end of a regular file.
    if (have < out.size() && have >= stated) break;
  }
  if (have > limit) return too_large();
  out.resize(have);
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for a writer.
  Handle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return os_fail(errno);
  return read_whole(posix::fd(fd), kNoLimit);
}

Result<std::string> read_record(const std::filesystem::path& path) {
  Handle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return os_fail(errno);
  return read_whole(posix::fd(fd), kMaxRecordBytes);
}

Result<Folder> Folder::open(const std::filesystem::path& path) {
  Handle fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_fail(errno);
  return Folder(std::move(fd));
}

std::vector<std::string> Folder::entry_names() const {
  std::vector<std::string> names;
  // A description of its own: the listing's position is not shared with anyone.
  int listing = ::openat(posix::fd(fd_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return names;
  }
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;  // the end, or an error that ends the list
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<std::string> Folder::read_record(const std::string& relative) const {
  Handle fd(::openat(posix::fd(fd_), relative.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return os_fail(errno);
  return read_whole(posix::fd(fd), kMaxRecordBytes);
}

Result<std::optional<FolderLock>> FolderLock::take(const std::filesystem::path& folder, Wait wait) {
  Handle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_fail(errno);
  const int operation = wait == Wait::yes ? LOCK_EX : LOCK_EX | LOCK_NB;
  if (retry_on_eintr([&] { return ::flock(posix::fd(fd), operation); }) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    return os_fail(errno);
  }
  return std::optional<FolderLock>(FolderLock(std::move(fd)));
}

Result<FileInPlace> FileInPlace::open(const std::filesystem::path& path) {
  auto fd = open_regular(path, O_RDWR, nullptr);
  if (!fd) return fail(std::move(fd.error()));
  return FileInPlace(std::move(*fd));
}

Result<std::uint64_t> FileInPlace::size() const {
  struct stat st {};
  if (::fstat(posix::fd(fd_), &st) != 0) return os_fail(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> FileInPlace::read_at(std::uint64_t offset, std::size_t length) const {
  std::string out(length, '\0');
  auto have = read_fully_at(posix::fd(fd_), offset, out.data(), length);
  if (!have) return fail(std::move(have.error()));
  out.resize(*have);
  return out;
}

Result<void> FileInPlace::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_on_eintr([&] {
      return ::pwrite(posix::fd(fd_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    });
    if (n < 0) return os_fail(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> FileInPlace::sync() {
  if (::fsync(posix::fd(fd_)) != 0) return os_fail(errno);
  return {};
}

Result<std::shared_ptr<const FileView>> FileView::open(const std::filesystem::path& path) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, O_RDONLY, &size);
  if (!fd) return fail(std::move(fd.error()));
  return std::shared_ptr<const FileView>(new FileView(std::move(*fd), size));
}

Result<std::size_t> FileView::read_at(std::uint64_t offset, std::span<char> out) const {
  return read_fully_at(posix::fd(fd_), offset, out.data(), out.size());
}

}  // namespace talvenix::files
