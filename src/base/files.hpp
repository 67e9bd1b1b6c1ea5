// Whole-file reads, crash-safe whole-file writes, and the few in-place operations of the start-up
// repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/file_handle.hpp"

namespace talvenix::files {

// Replaces the file with `bytes` so that a reader sees either the old or the new content, never
// a part: a temporary file in the same folder, fsync, rename over the target, fsync the folder.
// A symbolic link is written through: its final target is replaced and the link stays.
// A final target that exists and is not a regular file (a FIFO, a device, a folder, a socket) is
// refused with an error that names it; nothing is replaced then.
// The folder must exist. Errors carry the file system's text ("Permission denied (os error 13)").
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// True for the name of a temporary file that write_file_atomic makes for `target_name`
// (".meta.json.0123456789abcdef.tmp" for "meta.json").
bool is_temporary_name(std::string_view name, std::string_view target_name);

// Removes the temporary files of write_file_atomic for `target_name` in `folder` that no writer
// holds any more (left by a process that ended mid-write). Regular files of that exact name form
// only; everything else stays. Returns how many were removed; a folder that cannot be read gives 0.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder,
                                         std::string_view target_name);

// The whole file. Opened without blocking; only a regular file is read. Errors carry the file
// system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Far above any record the program writes: a larger file is not one of its records.
inline constexpr std::uint64_t kMaxRecordBytes = 16u << 20;

// A record file (meta.json, settings.json) whole: read_file, and a file over kMaxRecordBytes is
// refused unread.
Result<std::string> read_record(const std::filesystem::path& path);

// A folder held open: its entries are listed and the records below it are read relative to it,
// without resolving the folder's own path again for every file.
// Names, listed and relative, are texts as text::path_from_utf8 takes them: the system's bytes
// where names are bytes, UTF-8 elsewhere.
class Folder {
 public:
  static Result<Folder> open(const std::filesystem::path& path);

  // The entry names in the order the listing gives them, "." and ".." left out. An error while
  // listing ends the list there.
  std::vector<std::string> entry_names() const;
  // read_record for a path relative to the folder, in one read where the file fits.
  Result<std::string> read_record(const std::string& relative) const;

 private:
  explicit Folder(Handle fd) : fd_(std::move(fd)) {}
  friend std::size_t remove_abandoned_temporaries(const std::filesystem::path&, std::string_view);
  Handle fd_;
};

// An existing regular file changed in place: never created or truncated, opened without
// blocking.
class FileInPlace {
 public:
  static Result<FileInPlace> open(const std::filesystem::path& path);

  Result<std::uint64_t> size() const;
  // Up to `length` bytes from `offset`; fewer at the end of the file.
  Result<std::string> read_at(std::uint64_t offset, std::size_t length) const;
  Result<void> write_at(std::uint64_t offset, std::string_view bytes);
  // Asks the system to put the file's changes on the disk.
  Result<void> sync();

 private:
  explicit FileInPlace(Handle fd) : fd_(std::move(fd)) {}
  Handle fd_;
};

// An advisory lock on a folder, held while the object lives. The system releases it when the
// process ends, however it ends, so a lock that another holder has means that holder is alive.
// Two locks on one folder exclude each other also inside one process.
class FolderLock {
 public:
  enum class Wait : bool { no, yes };
  // Locks `folder` (which must exist). With Wait::no, nullopt when someone else holds it; with
  // Wait::yes, waits until it is free. Errors carry the file system's text.
  static Result<std::optional<FolderLock>> take(const std::filesystem::path& folder, Wait wait);

 private:
  explicit FolderLock(Handle fd) : fd_(std::move(fd)) {}
  Handle fd_;
};

// The system's text for an error it reported: "No such file or directory (os error 2)". The core
// passes the std::error_code that std::filesystem or std::thread gave; an errno value is for the
// platform layer's own system calls. A code of another category gives its own message.
std::string os_error_text(const std::error_code& code);
std::string os_error_text(int errno_value);

}  // namespace talvenix::files

namespace talvenix {
using files::read_file;
using files::write_file_atomic;
}  // namespace talvenix
