// The data root, meeting folders and the meeting list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/meta.hpp"

namespace talvenix::store {

// Documents/Talvenix, else the profile folder joined with Talvenix, else the relative "Talvenix".
// Asked anew on every call; the folder is not created.
std::filesystem::path data_root();

// True when `id` can name a folder directly below data_root: not empty, not "." or "..", and
// free of "/", "\", ":" and NUL. Every id from outside passes this before it becomes a path.
bool is_plain_folder_name(std::string_view id);

// data_root/{id}; only for ids that pass is_plain_folder_name.
std::filesystem::path meeting_dir(std::string_view id);

// Every readable meeting record below data_root, newest `started` first (byte-wise text order,
// stable for equal texts). Never fails: problems give fewer records.
std::vector<Meta> list_meetings();

// Removes / \ : * ? " < > | and NUL, trims White_Space at both ends and keeps the first 40
// characters.
std::string clean_title(std::string_view title);

}  // namespace talvenix::store
