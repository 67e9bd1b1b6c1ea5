/*
 * Exercises the repairs run over stored meetings. mend_recording rewrites a WAV header whose size
 * fields state less than the file holds, and mend_recordings does this for both recordings of a
 * meeting and returns its length in whole seconds. remove_folders_without_meeting deletes folders
 * that never held a meeting, and remove_abandoned_temporaries deletes leftovers of interrupted
 * writes. The helpers build files byte by byte, with the 44-byte header the program writes for 16
 * kHz 16-bit mono.
 */
#include "store/repair.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/folders.hpp"
#include "store/settings.hpp"
#include "store/store_env.hpp"

namespace talvenix::store {
namespace {

namespace fs = std::filesystem;

// Encodes v as four bytes, least significant first, as the WAV size and rate fields are stored.
// For example, 1036 (0x40C) becomes 0C 04 00 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// The writer's header with the given size fields; rate and channels as the program records.
std::string header(std::uint32_t riff, std::uint32_t data, std::uint32_t rate = 16000,
                   std::uint16_t channels = 1) {
  // A 16-byte PCM fmt chunk with format 1. For 16-bit samples, the byte rate is rate * 2 *
  // channels and the block align is 2 * channels.
  std::string h = "RIFF" + le32(riff) + "WAVEfmt " + le32(16);
  h += std::string("\x01\x00", 2) + static_cast<char>(channels) + '\0';
  h += le32(rate) + le32(rate * 2u * channels);
  // The block align takes one byte plus a zero high byte, then comes 16 bits per sample, then the
  // data tag and its size: 44 bytes in all.
  h += static_cast<char>(2 * channels) + std::string("\x00\x10\x00", 3) + "data" + le32(data);
  return h;
}

// Varying sample bytes (3, 10, 17, ...), so any change to the body shows in the comparison.
std::string samples(std::size_t bytes) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i)
    s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

class RepairTest : public test::StoreTest {};

TEST_F(RepairTest, MendsHeadersThatStateLessThanTheFileHolds) {
  struct Case {
    std::string name;
    std::string file;
    bool mended;
    std::string after;  // the whole file afterwards
  };
  const std::string body = samples(1000);
  // Mending sets data to the bytes after the 44-byte header, rounded down to whole 2-byte frames,
  // and RIFF to 36 plus that. For example, 1000 sample bytes give 1036 and 1000, and a trailing
  // odd byte stays in the file but outside the data size. Files are left alone when both sizes are
  // right or overstated, or when the file is too short, of another rate or channel count, or
  // lacking the WAV tags.
  const std::vector<Case> cases = {
      {"killed before the first refresh", header(0, 0) + body, true, header(1036, 1000) + body},
      {"killed between refreshes", header(536, 500) + body, true, header(1036, 1000) + body},
      {"an odd byte at the end is not a frame", header(0, 0) + body + "x", true,
       header(1036, 1000) + body + "x"},
      {"only the header reached the disk", header(0, 0), true, header(36, 0)},
      {"a final header", header(1036, 1000) + body, false, header(1036, 1000) + body},
      {"a header that states more than the file holds", header(2036, 2000) + body, false,
       header(2036, 2000) + body},
      {"a data size right but a RIFF size short", header(36, 1000) + body, true,
       header(1036, 1000) + body},
      {"an empty file", "", false, ""},
      {"shorter than a header", header(0, 0).substr(0, 30), false, header(0, 0).substr(0, 30)},
      {"another rate", header(0, 0, 44100) + body, false, header(0, 0, 44100) + body},
      {"stereo", header(0, 0, 16000, 2) + body, false, header(0, 0, 16000, 2) + body},
      {"not a WAV file", std::string(44, 'x') + body, false, std::string(44, 'x') + body},
  };
  for (const auto& c : cases) {
    fs::path file = root_ / "mic.wav";
    write(file, c.file);
    auto mended = mend_recording(file);
    // Every case yields a value rather than an error, and the value tells whether the file was
    // changed.
    ASSERT_TRUE(mended) << c.name << ": " << mended.error().full();
    EXPECT_EQ(*mended, c.mended) << c.name;
    EXPECT_EQ(read(file), c.after) << c.name;
  }
  auto missing = mend_recording(root_ / "none.wav");
  ASSERT_FALSE(missing);
  // A missing file is an error carrying the OS message.
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
  ASSERT_EQ(::mkfifo((root_ / "fifo.wav").c_str(), 0600), 0);
  auto fifo = mend_recording(root_ / "fifo.wav");
  ASSERT_FALSE(fifo) << "a FIFO is neither opened for waiting nor written";
  EXPECT_EQ(fifo.error().full(), "not a regular file");
}

TEST_F(RepairTest, BothRecordingsOfAMeetingAreMended) {
  const std::string body = samples(640);
  fs::path folder = documents_ / "Talvenix" / "m";
  write(folder / "mic.wav", header(0, 0) + body);
  // system.wav claims 0 data bytes over 1280 present, so it becomes 1316 and 1280. mic.wav with
  // 640 bytes becomes 676 and 640.
  write(folder / "system.wav", header(36, 0) + body + body);
  mend_recordings("m");
  EXPECT_EQ(read(folder / "mic.wav"), header(676, 640) + body);
  EXPECT_EQ(read(folder / "system.wav"), header(1316, 1280) + body + body);
  fs::remove(folder / "system.wav");
  mend_recordings("m");  // a missing recording is skipped
  // An id of ".." must leave the meeting's files as they are.
  mend_recordings("..");
  EXPECT_EQ(read(folder / "mic.wav"), header(676, 640) + body);
}

// The length the repair gives a record that says 0: whole seconds of mic.wav, else system.wav.
TEST_F(RepairTest, TheRecordingsLengthIsTheMicrophonesElseTheSystemSounds) {
  const fs::path folder = documents_ / "Talvenix" / "m";
  // 32000 bytes are one second at 16000 frames of 2 bytes.
  const std::string one_second = samples(32000);
  struct Case {
    const char* name;
    std::optional<std::string> mic, system;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"both, cut short", header(0, 0) + one_second + one_second + samples(31998),
       header(0, 0) + one_second + one_second + one_second, 2},
      {"no microphone", std::nullopt, header(0, 0) + one_second + one_second + one_second, 3},
      {"a microphone of another layout", header(0, 0, 44100) + one_second + one_second,
       header(0, 0) + one_second, 1},
      {"headers only", header(0, 0), header(0, 0), 0},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"neither is a recording", std::string("RIFF"), std::string(60, 'x'), std::nullopt},
  };
  // In "both, cut short" the microphone holds 95998 bytes, just under 3 s, which counts as 2, and
  // it wins over system.wav's 3 s. A microphone of another layout is passed over for system.wav's
  // 1 s. With no usable recording the result is nullopt.
  for (const auto& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.mic) write(folder / "mic.wav", *c.mic);
    if (c.system) write(folder / "system.wav", *c.system);
    EXPECT_EQ(mend_recordings("m"), c.seconds) << c.name;
  }
  // An id of ".." yields no length.
  EXPECT_EQ(mend_recordings(".."), std::nullopt);
}

// Only folders in which no meeting was ever kept go: empty ones, and those holding nothing but
// recordings without a sample.
TEST_F(RepairTest, RemovesOnlyFoldersThatNeverHeldAMeeting) {
  const fs::path root = documents_ / "Talvenix";
  const std::string no_sample = header(0, 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" ends a folder)
    bool removed;
  } cases[] = {
      {"empty", {}, true},
      {"two headers", {{"mic.wav", no_sample}, {"system.wav", no_sample}}, true},
      {"a header and a recording never begun", {{"mic.wav", no_sample}, {"system.wav", ""}}, true},
      {"one sample", {{"mic.wav", no_sample + "\x01\x02"}, {"system.wav", no_sample}}, false},
      {"a record", {{"meta.json", "{"}, {"mic.wav", no_sample}}, false},
      {"a transcript", {{"받아쓰기.txt", ""}}, false},
      {"another file", {{"mic.wav", no_sample}, {"notes.txt", "x"}}, false},
      {"a header of another layout", {{"mic.wav", header(0, 0, 44100)}}, false},
      {"a folder in it", {{"sub/", ""}}, false},
  };
  for (const auto& c : cases) {
    const fs::path folder = root / c.name;
    fs::create_directories(folder);
    for (const auto& [name, content] : c.files) {
      if (name.ends_with('/')) {
        fs::create_directories(folder / name);
      } else {
        write(folder / name, content);
      }
    }
  }
  // A plain file in the root is never a meeting folder and must stay.
  write(root / "a file", "");
  fs::create_directories(root / "held");  // a copy that is starting this meeting holds it
  // Wait::no asks for the lock without blocking. Both the result and the lock inside it must be
  // present, and while the lock is held the empty "held" folder is spared.
  auto held = lock_meeting("held", files::FolderLock::Wait::no);
  ASSERT_TRUE(held && *held);
  // The link points at "empty", which the sweep removes. The link itself must survive, dangling.
  fs::create_directory_symlink(root / "empty", root / "a link");

  std::size_t expected = 0;
  for (const auto& c : cases)
    expected += c.removed;
  // The return value counts the removed folders, here the three cases marked removed.
  EXPECT_EQ(remove_folders_without_meeting(), expected);
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(root / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(root / "a file"));
  EXPECT_TRUE(fs::exists(root / "held"));
  EXPECT_TRUE(fs::is_symlink(root / "a link"));
  EXPECT_EQ(read(root / "one sample" / "mic.wav"), no_sample + "\x01\x02");
  held->reset();
  // Once the lock is released, "held" is the only folder left to remove.
  EXPECT_EQ(remove_folders_without_meeting(), 1u);
  EXPECT_FALSE(fs::exists(root / "held"));
}

// Only the writer's own abandoned temporary files go, beside every meta.json and settings.json.
TEST_F(RepairTest, SweepsTheTemporariesOfInterruptedWrites) {
  fs::path root = documents_ / "Talvenix";
  fs::path settings_folder = settings_path().parent_path();
  // Only .meta.json.<16 hex digits>.tmp inside a meeting folder and .settings.json.<16 hex
  // digits>.tmp in the settings folder count as abandoned.
  const std::vector<fs::path> abandoned = {
      root / "a" / ".meta.json.0123456789abcdef.tmp",
      root / "b" / ".meta.json.fedcba9876543210.tmp",
      root / "b" / ".meta.json.00000000000000ff.tmp",
      settings_folder / ".settings.json.0123456789abcdef.tmp",
  };
  // Kept: a settings temporary in a meeting folder, a temporary of another file, a meta temporary
  // directly in the root, other .tmp names, a meta temporary in the settings folder, and a name
  // with a further suffix.
  const std::vector<fs::path> kept = {
      root / "a" / "meta.json",
      root / "a" / ".settings.json.0123456789abcdef.tmp",
      root / "a" / ".mic.wav.0123456789abcdef.tmp",
      root / ".meta.json.0123456789abcdef.tmp",
      root / "b" / "notes.tmp",
      settings_folder / "settings.json",
      settings_folder / ".meta.json.0123456789abcdef.tmp",
      settings_folder / ".settings.json.0123456789abcdef.tmp.old",
  };
  for (const auto& f : abandoned)
    write(f, "{\"token\":\"talvenix-sealed-v1:cut");
  for (const auto& f : kept)
    write(f, "kept");
  const fs::path live = root / "c" / ".meta.json.1111111111111111.tmp";
  write(live, "{");
  // A file locked with flock through an open descriptor belongs to a live writer and must survive
  // the sweep.
  int writer = ::open(live.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  EXPECT_EQ(remove_abandoned_temporaries(), abandoned.size());
  for (const auto& f : abandoned)
    EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept)
    EXPECT_EQ(read(f), "kept") << f;
  EXPECT_TRUE(fs::exists(live)) << "a live writer's file stays";
  ::close(writer);
  // Closing the descriptor drops the lock, so the next sweep removes that file too.
  EXPECT_EQ(remove_abandoned_temporaries(), 1u);
}

}  // namespace
}  // namespace talvenix::store
