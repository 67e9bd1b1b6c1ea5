// The capture's system calls: the recording files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.hpp"
#include "capture/output_file.hpp"

namespace talvenix::capture {

namespace {
Result<void> os_failure() {
  return fail(files::os_error_text(errno));
}
}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(files::os_error_text(errno));
  return OutputFile(fd);
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (handle_ < 0) return fail(files::os_error_text(EBADF));
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    appended_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (handle_ < 0) return fail(files::os_error_text(EBADF));
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> OutputFile::sync() {
  if (handle_ < 0) return fail(files::os_error_text(EBADF));
  if (::fsync(static_cast<int>(handle_)) != 0) return os_failure();
  return {};
}

Result<void> OutputFile::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0 && errno != EINTR) return os_failure();
  return {};
}

}  // namespace talvenix::capture
