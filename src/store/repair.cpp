#include "store/repair.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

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

void mend_recordings(std::string_view id) {
  if (!is_plain_folder_name(id)) return;
  const std::filesystem::path folder = meeting_dir(id);
  // A missing or odd file stays as it is.
  for (std::string_view name : kRecordingFiles)
    (void)mend_recording(folder / text::path_from_utf8(name));
}

std::size_t remove_abandoned_temporaries() {
  std::size_t removed = 0;
  const std::filesystem::path root = data_root();
  if (auto folder = files::Folder::open(root)) {
    for (const std::string& name : folder->entry_names())
      removed +=
          files::remove_abandoned_temporaries(root / text::path_from_utf8(name), "meta.json");
  }
  removed += files::remove_abandoned_temporaries(settings_path().parent_path(), "settings.json");
  return removed;
}

}  // namespace talvenix::store
