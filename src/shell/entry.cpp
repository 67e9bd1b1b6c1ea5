#include "shell/entry.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "capture/capture.hpp"
#include "platform/process.hpp"
#include "processing/processing.hpp"
#include "shell/state.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"
#include "store/repair.hpp"

namespace talvenix::shell {

namespace {

std::uint64_t read_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != text.npos) return 8;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 8;
  return value;
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  if (args.size() < 2 || args[1] != "--selftest") return line;
  line.self_test = true;
  if (args.size() >= 3) line.seconds = read_seconds(args[2]);
  if (args.size() >= 4) line.token = args[3];
  return line;
}

void repair_interrupted_meetings() {
  store::remove_abandoned_temporaries();
  store::remove_folders_without_meeting();
  for (auto meta : store::list_meetings()) {
    if (meta.status != "recording" && meta.status != "processing") continue;
    // Another copy of the program that still runs holds the meeting it records or processes:
    // that one is not interrupted. Held meanwhile, so that no copy takes it up half mended.
    // A folder that cannot be locked at all (the record's id names no folder) has no holder.
    auto lock = store::lock_meeting(meta.id, files::FolderLock::Wait::no);
    if (lock && !*lock) continue;
    // A killed writer's header states only its last refresh: the audio after it is on disk.
    auto recorded = store::mend_recordings(meta.id);
    // The length is set at the stop: a meeting cut short before it has it from its recordings.
    if (meta.seconds == 0 && recorded) meta.seconds = *recorded;
    meta.status = "error";
    meta.stage = "정리 안 됨";
    meta.error = "앱이 중간에 꺼졌습니다";
    (void)store::write_meta(meta);
  }
}

std::string warnings_text(const std::vector<std::string>& warnings) {
  std::string out = "[";
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char32_t c : text::decode_lossy(warnings[i])) {
      switch (c) {
        case U'"':
          out += "\\\"";
          break;
        case U'\\':
          out += "\\\\";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
          else
            text::append_utf8(out, c);
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

int run_self_test(std::uint64_t seconds, const std::string& token, std::ostream& out) {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) fatal(fmt::format("녹음 시작: 임시 폴더를 쓸 수 없음: {}", ec.message()));
  auto folder = temp / fmt::format("talvenix-selftest-{}", platform::current_process_id());
  // The recordings are never written over: those of an earlier self-test that had this process
  // id (gone, since the id is ours now) make way first.
  for (std::string_view name : store::kRecordingFiles)
    std::filesystem::remove(folder / text::path_from_utf8(name), ec);
  auto handle = capture::start_capture(folder);
  if (!handle) fatal(fmt::format("녹음 시작: {}", handle.error().full()));
  // In slices of a day: any count of seconds up to 2^64 - 1 is taken, beyond what one
  // std::chrono duration can hold.
  for (std::uint64_t left = seconds; left > 0;) {
    std::uint64_t slice = std::min<std::uint64_t>(left, 86400);
    std::this_thread::sleep_for(std::chrono::seconds(static_cast<std::int64_t>(slice)));
    left -= slice;
  }
  auto levels = handle->levels;
  auto warnings = capture::stop_capture(std::move(*handle));
  out << "경고: " << warnings_text(warnings) << '\n';
  out << fmt::format("프레임 나 {} · 상대 {}\n", levels->written[0].load(),
                     levels->written[1].load());
  out.flush();
  if (auto ran = processing::self_test(token, folder, out); !ran) fatal(ran.error().full());
  out << text::utf8_of(folder) << '\n';
  out.flush();
  return 0;
}

}  // namespace talvenix::shell
