#include "store/repair.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/wav_format.hpp"
#include "store/folders.hpp"
#include "store/settings.hpp"

namespace talvenix::store {

namespace {

using wav::kHeaderBytes;
constexpr std::uint64_t kFrameBytes = wav::kSampleBytes;

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

Result<void> write_u32(files::FileInPlace& file, std::size_t at, std::uint32_t value) {
  const auto bytes = wav::u32_bytes(value);
  return file.write_at(at, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

Result<bool> mend_recording(const std::filesystem::path& wav) {
  auto file = files::FileInPlace::open(wav);
  if (!file) return fail(std::move(file.error()));
  auto length = file->size();
  if (!length) return fail(std::move(length.error()));
  if (*length < kHeaderBytes) return false;
  auto header = file->read_at(0, kHeaderBytes);
  if (!header) return fail(std::move(header.error()));
  // The writer's header apart from its two size fields: the layout the program records in.
  if (!wav::has_fixed_fields(*header)) return false;
  std::uint64_t held = std::min(*length - kHeaderBytes, wav::kMaxDataBytes);
  held -= held % kFrameBytes;
  const std::uint64_t stated_data = u32_at(*header, wav::kDataSizeAt);
  const std::uint64_t stated_riff = u32_at(*header, wav::kRiffSizeAt);
  // A header that states more than the file holds is not the trace of a killed writer.
  if (stated_data > held ||
      (stated_data == held && stated_riff >= wav::riff_size(static_cast<std::uint32_t>(held))))
    return false;
  const auto data = static_cast<std::uint32_t>(held);
  if (auto w = write_u32(*file, wav::kRiffSizeAt, wav::riff_size(data)); !w)
    return fail(std::move(w.error()));
  if (auto w = write_u32(*file, wav::kDataSizeAt, data); !w) return fail(std::move(w.error()));
  if (auto s = file->sync(); !s) return fail(std::move(s.error()));
  return true;
}

namespace {

// The whole samples' bytes after the header of a recording of the program's layout, by the
// file's length; nullopt for any other file.
std::optional<std::uint64_t> held_bytes(const std::filesystem::path& wav) {
  auto file = files::FileInPlace::open(wav);
  if (!file) return std::nullopt;
  auto length = file->size();
  if (!length || *length < kHeaderBytes) return std::nullopt;
  auto header = file->read_at(0, kHeaderBytes);
  if (!header || !wav::has_fixed_fields(*header)) return std::nullopt;
  std::uint64_t held = std::min(*length - kHeaderBytes, wav::kMaxDataBytes);
  return held - held % kFrameBytes;
}

}  // namespace

std::optional<std::uint64_t> mend_recordings(std::string_view id) {
  if (!is_plain_folder_name(id)) return std::nullopt;
  const std::filesystem::path folder = meeting_dir(id);
  // A missing or odd file stays as it is.
  std::optional<std::uint64_t> seconds;
  for (std::string_view name : kRecordingFiles) {
    const auto path = folder / text::path_from_utf8(name);
    (void)mend_recording(path);
    if (auto held = held_bytes(path); held && !seconds)
      seconds = *held / (std::uint64_t{wav::kRate} * kFrameBytes);
  }
  return seconds;
}

namespace {

// The recordings of a folder that holds nothing else, none with a single sample (created, with
// its header or not yet); nullopt when the folder holds anything a meeting could keep.
std::optional<std::vector<std::filesystem::path>> only_empty_recordings(
    const std::filesystem::path& folder) {
  auto entries = files::Folder::open(folder);
  if (!entries) return std::nullopt;
  std::vector<std::filesystem::path> recordings;
  for (const std::string& entry : entries->entry_names()) {
    if (std::find(std::begin(kRecordingFiles), std::end(kRecordingFiles), entry) ==
        std::end(kRecordingFiles))
      return std::nullopt;
    const auto path = folder / text::path_from_utf8(entry);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)))
      return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || !(size == 0 || (size == kHeaderBytes && held_bytes(path) == 0u))) return std::nullopt;
    recordings.push_back(path);
  }
  return recordings;
}

}  // namespace

std::size_t remove_folders_without_meeting() {
  std::size_t removed = 0;
  const std::filesystem::path root = data_root();
  auto listing = files::Folder::open(root);
  if (!listing) return 0;
  for (const std::string& name : listing->entry_names()) {
    if (!is_plain_folder_name(name)) continue;
    const std::filesystem::path folder = root / text::path_from_utf8(name);
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) continue;
    if (!only_empty_recordings(folder)) continue;
    // A copy that is starting this meeting holds it from the moment it made the folder; once
    // held here, nothing new comes in but what such a copy would write.
    auto lock = lock_meeting(name, files::FolderLock::Wait::no);
    if (!lock || !*lock) continue;
    auto recordings = only_empty_recordings(folder);
    if (!recordings) continue;
    for (const auto& path : *recordings)
      std::filesystem::remove(path, ec);
    // Only an empty folder goes: whatever appeared meanwhile keeps it.
    if (std::filesystem::remove(folder, ec)) ++removed;
  }
  return removed;
}

std::size_t remove_abandoned_temporaries() {
  std::size_t removed = 0;
  const std::filesystem::path root = data_root();
  if (auto folder = files::Folder::open(root)) {
    for (const std::string& name : folder->entry_names())
      removed += files::remove_abandoned_temporaries(root / text::path_from_utf8(name), kMetaFile);
  }
  removed += files::remove_abandoned_temporaries(settings_path().parent_path(), "settings.json");
  return removed;
}

}  // namespace talvenix::store
