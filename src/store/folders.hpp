// The data root, meeting folders and the meeting list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/meeting_files.hpp"
#include "store/meta.hpp"

namespace talvenix::store {

// The files of a meeting's folder (named once, in base, for the capture as well).
using meeting_files::kMetaFile;
using meeting_files::kMinutesFile;
using meeting_files::kRecordingFiles;
using meeting_files::kTranscriptFile;

// Documents/Talvenix, else the profile folder joined with Talvenix, else the relative "Talvenix".
// Asked anew on every call; the folder is not created.
std::filesystem::path data_root();

// True when `id` can name a folder directly below data_root: not empty, not "." or "..", and
// free of "/", "\", ":" and NUL; where names are UTF-16, valid UTF-8 as well. Every id from
// outside passes this before it becomes a path.
bool is_plain_folder_name(std::string_view id);

// data_root/{id}; only for ids that pass is_plain_folder_name.
std::filesystem::path meeting_dir(std::string_view id);

// Makes the folder data_root/{id} of a new meeting, and the data root with it. False when an
// entry of that name exists already: the folder is made exactly once, so two copies of the
// program that ask for the same id at the same moment never share it. Errors are the file
// system's.
Result<bool> claim_meeting_dir(std::string_view id);

// The lock that a copy of the program holds on a meeting while it records or processes it (the
// system drops it when that copy ends, however it ends). With Wait::no, nullopt when another
// holder has it. Errors are the file system's (a missing folder among them).
Result<std::optional<files::FolderLock>> lock_meeting(std::string_view id,
                                                      files::FolderLock::Wait wait);

// Every readable meeting record below data_root, newest `started` first (byte-wise text order,
// stable for equal texts). Never fails: problems give fewer records.
std::vector<Meta> list_meetings();

// Removes / \ : * ? " < > | and NUL, trims White_Space at both ends and keeps the first 40
// characters.
std::string clean_title(std::string_view title);

}  // namespace talvenix::store
