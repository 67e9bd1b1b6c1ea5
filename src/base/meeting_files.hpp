// The names of the files in a meeting's folder, for every module that reads or writes one: the
// store (the record, the listing, the start-up repair), the capture (the recordings), the
// processing run (the transcript and the minutes) and the shell.
#pragma once

#include <string_view>

namespace talvenix::meeting_files {

// The meeting's record.
inline constexpr const char* kMetaFile = "meta.json";
// The recordings of the microphone and of the system sound.
inline constexpr const char* kMicFile = "mic.wav";
inline constexpr const char* kSystemFile = "system.wav";
inline constexpr std::string_view kRecordingFiles[] = {kMicFile, kSystemFile};
// What a processing run leaves beside them.
inline constexpr const char* kTranscriptFile = "받아쓰기.txt";
inline constexpr const char* kMinutesFile = "회의록.md";

}  // namespace talvenix::meeting_files
