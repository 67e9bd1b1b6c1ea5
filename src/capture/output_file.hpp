// A file written from the start with a few later patches (the WAV sizes). The system's half
// lives with the platform code. Errors carry the file system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "base/file_handle.hpp"

namespace talvenix::capture {

class OutputFile {
 public:
  // Creates a new file. An existing file of that name is never opened, let alone truncated: the
  // creation fails with "File exists" instead.
  static Result<OutputFile> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() { (void)close(); }

  // Appends at the current end of what was written. A failure may come after part of the
  // bytes went out: appended() tells how far the file got.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // The bytes that write() has put into the file so far.
  std::uint64_t appended() const { return appended_; }
  // Overwrites bytes at `offset` without moving the append position.
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Asks the system to put the file's data on the disk.
  Result<void> sync();
  Result<void> close();

 private:
  explicit OutputFile(files::Handle handle) : handle_(std::move(handle)) {}
  files::Handle handle_;
  std::uint64_t appended_ = 0;
};

}  // namespace talvenix::capture
