// A file written from the start with a few later patches (the WAV sizes). The system's half
// lives with the platform code. Errors carry the file system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "base/error.hpp"

namespace talvenix::capture {

class OutputFile {
 public:
  // Creates the file or truncates an existing one.
  static Result<OutputFile> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() { (void)close(); }

  // Appends at the current end of what was written.
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Overwrites bytes at `offset` without moving the append position.
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Asks the system to put the file's data on the disk.
  Result<void> sync();
  Result<void> close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace talvenix::capture
