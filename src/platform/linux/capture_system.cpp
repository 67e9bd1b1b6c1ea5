// The capture's system calls: the recording files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.hpp"
#include "capture/output_file.hpp"
#include "platform/linux/posix.hpp"

namespace talvenix::capture {

namespace {
// Builds the failure from errno as it stands at the call, so it must run straight after the
// failing system call, before any other call can change errno.
Result<void> os_failure() {
  return fail(files::os_error_text(errno));
}
}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // O_EXCL makes the open fail when the path already exists, so an earlier recording is never
  // overwritten; the 0644 mode is still narrowed by the umask.
  files::Handle fd(posix::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }));
  if (!fd.valid()) return fail(files::os_error_text(errno));
  return OutputFile(std::move(fd));
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (!handle_.valid()) return fail(files::os_error_text(EBADF));
  const int fd = posix::fd(handle_);
  while (!bytes.empty()) {
    // A write may take fewer bytes than asked; the loop goes on with the rest, and appended_ grows
    // by exactly the bytes the system took.
    ssize_t n = posix::retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return os_failure();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    appended_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

// pwrite writes at an explicit offset and leaves the descriptor's position where write left it,
// and appended_ is not changed, so a header can be patched without disturbing the appending.
Result<void> OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!handle_.valid()) return fail(files::os_error_text(EBADF));
  const int fd = posix::fd(handle_);
  while (!bytes.empty()) {
    ssize_t n = posix::retry_on_eintr(
        [&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
    if (n < 0) return os_failure();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> OutputFile::sync() {
  if (!handle_.valid()) return fail(files::os_error_text(EBADF));
  if (::fsync(posix::fd(handle_)) != 0) return os_failure();
  return {};
}

Result<void> OutputFile::close() {
  return handle_.close();
}

}  // namespace talvenix::capture
