#include "store/repair.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/files.hpp"
#include "base/text.hpp"
#include "store/folders.hpp"
#include "store/settings.hpp"

namespace talvenix::store {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::uint64_t kFrameBytes = 2;  // mono, 16-bit
// The 32-bit RIFF size (data + 36) bounds the data.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFu - 36;

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

std::string u32_bytes(std::uint64_t value) {
  std::string out(4, '\0');
  for (std::size_t i = 0; i < 4; ++i)
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The writer's header apart from its two size fields: the layout the program records in.
bool is_recording_header(const std::string& h) {
  static const std::string fixed = [] {
    std::string f = "RIFF" + u32_bytes(0) + "WAVEfmt " + u32_bytes(16);
    f += std::string("\x01\x00\x01\x00", 4) + u32_bytes(16000) + u32_bytes(32000);
    f += std::string("\x02\x00\x10\x00", 4) + "data" + u32_bytes(0);
    return f;
  }();
  for (std::size_t i = 0; i < kHeaderBytes; ++i) {
    bool size_field = (i >= 4 && i < 8) || (i >= 40 && i < 44);
    if (!size_field && h[i] != fixed[i]) return false;
  }
  return true;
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
  if (header->size() < kHeaderBytes || !is_recording_header(*header)) return false;
  std::uint64_t held = std::min(*length - kHeaderBytes, kMaxDataBytes);
  held -= held % kFrameBytes;
  const std::uint64_t stated_data = u32_at(*header, 40);
  const std::uint64_t stated_riff = u32_at(*header, 4);
  // A header that states more than the file holds is not the trace of a killed writer.
  if (stated_data > held || (stated_data == held && stated_riff >= held + 36)) return false;
  if (auto w = file->write_at(4, u32_bytes(held + 36)); !w) return fail(std::move(w.error()));
  if (auto w = file->write_at(40, u32_bytes(held)); !w) return fail(std::move(w.error()));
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
