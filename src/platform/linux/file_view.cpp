// POSIX side of base/file_view.hpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_view.hpp"
#include "base/files.hpp"

namespace talvenix::files {

Result<std::shared_ptr<const FileView>> FileView::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO or a device; such a file is
  // then refused by the S_ISREG check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // The size is taken once, at open, and read_at never consults it.
  return std::shared_ptr<const FileView>(new FileView(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileView::~FileView() {
  ::close(fd_);
}

Result<std::size_t> FileView::read_at(std::uint64_t offset, std::span<char> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    // pread reads at an explicit offset and moves no shared position, so readers of the one const
    // view do not disturb each other.
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;  // the end of the file
    got += static_cast<std::size_t>(n);
  }
  // A count below out.size() means the file ended first.
  return got;
}

}  // namespace talvenix::files
