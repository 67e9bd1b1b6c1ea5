// A file opened once for reads at any offset, shared by everything that reads parts of it
// later (the pieces of a recording, say), so that nobody has to hold its bytes in memory.
//
//   auto view = files::FileView::open(path);          // a regular file, or an error
//   auto got = (*view)->read_at(offset, buffer);      // fewer bytes only at the end of the file
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "base/file_handle.hpp"

namespace talvenix::files {

class FileView {
 public:
  // Opens without blocking (a FIFO or a device never stalls the caller) and accepts only a
  // regular file. Errors carry the file system's text, or "not a regular file".
  static Result<std::shared_ptr<const FileView>> open(const std::filesystem::path& path);

  // The file's length when it was opened.
  std::uint64_t size() const { return size_; }

  // Reads up to out.size() bytes at `offset`; fewer only where the file ends. A failed read
  // (an I/O error of the device, say) is an error with the file system's text.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) const;

 private:
  FileView(Handle fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  Handle fd_;
  std::uint64_t size_;
};

}  // namespace talvenix::files
