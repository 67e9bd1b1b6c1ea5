// What an interrupted run of the program leaves behind, mended at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace talvenix::store {

// A recording of a killed writer states the sizes of its last header refresh while the file
// holds more. Where the header's sizes are smaller than what the file holds, sets the RIFF and
// data sizes from the file's length (whole frames only) and gives true; nothing else in the file
// changes. A file too short to hold the header, or that is not a 16 kHz mono 16-bit recording of
// the program's layout, is left as it is (false). Errors carry the file system's text.
Result<bool> mend_recording(const std::filesystem::path& wav);

// Mends both recordings of the meeting folder data_root/{id}; missing files are skipped. The
// whole seconds the recordings hold then: mic.wav's, or system.wav's where mic.wav is not a
// recording of the program's layout; nullopt when neither is.
std::optional<std::uint64_t> mend_recordings(std::string_view id);

// Removes the folders below the data root in which no meeting was ever kept: those that hold
// nothing, or nothing but recordings without a single sample after their header (a start cut
// short before its record was written). A folder with anything else in it, or that a live copy
// of the program holds, stays. Returns how many went.
std::size_t remove_folders_without_meeting();

// Removes the temporary files that interrupted writes left beside every meta.json below the data
// root and beside settings.json (only those no live writer holds). Returns how many went.
std::size_t remove_abandoned_temporaries();

}  // namespace talvenix::store
