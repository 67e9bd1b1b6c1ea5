#include "store/folders.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"

namespace talvenix::store {

std::filesystem::path data_root() {
  if (auto documents = platform::documents_dir()) return *documents / "Talvenix";
  if (auto profile = platform::profile_dir()) return *profile / "Talvenix";
  return std::filesystem::path("Talvenix");
}

bool is_plain_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // Where names are UTF-16 a text that is not UTF-8 names no folder.
  if (!text::kNamesAreBytes && !text::is_valid_utf8(id)) return false;
  // A NUL byte would cut the path short where the system reads it.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::filesystem::path meeting_dir(std::string_view id) {
  return data_root() / text::path_from_utf8(id);
}

Result<bool> claim_meeting_dir(std::string_view id) {
  if (!is_plain_folder_name(id)) return fail("회의 폴더 이름이 될 수 없는 id");
  const std::filesystem::path root = data_root();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(files::os_error_text(ec));
  // One call that fails when the name exists: checking first and making it then would let two
  // copies both find the name free.
  if (std::filesystem::create_directory(root / text::path_from_utf8(id), ec)) return true;
  // A folder of that name gives no error, a file of that name "File exists": both are taken.
  if (ec && ec != std::errc::file_exists) return fail(files::os_error_text(ec));
  return false;
}

Result<std::optional<files::FolderLock>> lock_meeting(std::string_view id,
                                                      files::FolderLock::Wait wait) {
  if (!is_plain_folder_name(id)) return fail("회의 폴더 이름이 될 수 없는 id");
  return files::FolderLock::take(meeting_dir(id), wait);
}

namespace {

// A listing's folder and entry names, shared by the readers of its slices.
struct Listing {
  files::Folder root;
  std::vector<std::string> names;
};

// The records of names[first, last), in the listing's order.
std::vector<Meta> read_records(const Listing& listing, std::size_t first, std::size_t last) {
  std::vector<Meta> meetings;
  std::string relative;
  for (std::size_t i = first; i < last; ++i) {
    // File names are bytes here; an invalid sequence becomes U+FFFD like any other outside text.
    std::string name = text::to_valid_utf8(listing.names[i]);
    if (!is_plain_folder_name(name)) continue;
    relative.assign(name).append("/meta.json");
    auto text = listing.root.read_record(relative);
    if (!text) continue;
    if (auto meta = parse_meta(*text)) meetings.push_back(std::move(*meta));
  }
  return meetings;
}

// Reading a record is mostly the system's open and read, which run side by side on several
// cores: a long listing is read in slices, at least this many records each.
constexpr std::size_t kRecordsPerSlice = 128;
constexpr std::size_t kMostSlices = 4;

}  // namespace

std::vector<Meta> list_meetings() {
  // One open folder for the whole listing: each meta.json opens relative to it.
  auto root = files::Folder::open(data_root());
  if (!root) return {};
  auto names = root->entry_names();
  auto listing = std::make_shared<const Listing>(Listing{std::move(*root), std::move(names)});
  const std::size_t total = listing->names.size();
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t slices =
      std::clamp<std::size_t>(total / kRecordsPerSlice, 1, std::min(kMostSlices, cores));
  auto slice_end = [&](std::size_t slice) { return total * (slice + 1) / slices; };

  // Each reader owns a share of the listing, so none outlives what it reads.
  std::vector<tasks::Joinable<std::vector<Meta>>> readers;
  for (std::size_t slice = 1; slice < slices; ++slice)
    readers.push_back(
        tasks::spawn_joinable([listing, first = slice_end(slice - 1), last = slice_end(slice)] {
          return read_records(*listing, first, last);
        }));
  std::vector<Meta> meetings = read_records(*listing, 0, slice_end(0));
  for (auto& reader : readers)
    for (Meta& meta : reader.join())
      meetings.push_back(std::move(meta));

  // The order is sorted, not the records: each record then moves once instead of at every step
  // of the merge. Equal times keep the listing's order.
  std::vector<std::size_t> order(meetings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&meetings](std::size_t a, std::size_t b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    return meetings[a].started > meetings[b].started;
  });
  std::vector<Meta> sorted;
  sorted.reserve(meetings.size());
  for (std::size_t i : order)
    sorted.push_back(std::move(meetings[i]));
  return sorted;
}

std::string clean_title(std::string_view title) {
  std::string kept;
  kept.reserve(title.size());
  for (char c : title) {
    // A NUL byte would cut the meeting's folder path short where the system reads it.
    if (c != '\0' && std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos)
      kept.push_back(c);
  }
  std::string_view trimmed = text::trim(kept);
  std::size_t pos = 0;
  for (std::size_t n = 0; n < 40 && pos < trimmed.size(); ++n) {
    std::size_t next = pos;
    if (text::decode_next(trimmed, next)) {
      pos = next;
    } else {
      ++pos;  // titles come from the page as valid UTF-8; a stray byte still counts as one
    }
  }
  return std::string(trimmed.substr(0, pos));
}

}  // namespace talvenix::store
