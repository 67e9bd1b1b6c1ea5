// Feeds arbitrary bytes to the strict record reader: the meeting record's table and a table with
// every kind of field. Whatever reads as a meeting record must write back and read the same, and
// the reader's one-pass path must give what the full parser and the field table give.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/meta.hpp"

namespace {

using namespace talvenix;

struct Item {
  std::string name;
};
struct Sample {
  std::string text;
  std::uint64_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::vector<Item> items;
};

// Field by field, the ratio by its bits (0.0 and -0.0 differ).
bool same(const Sample& a, const Sample& b) {
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (a.items[i].name != b.items[i].name) return false;
  return a.text == b.text && a.count == b.count &&
         std::memcmp(&a.ratio, &b.ratio, sizeof a.ratio) == 0 && a.tags == b.tags &&
         a.note == b.note;
}

const json::RecordReader<Item>& item_reader() {
  static const auto r = [] {
    json::RecordReader<Item> r("Item");
    r.text("name", &Item::name);
    return r;
  }();
  return r;
}

const json::RecordReader<Sample>& sample_reader() {
  static const auto r = [] {
    json::RecordReader<Sample> r("Sample");
    r.text("text", &Sample::text, json::Presence::optional)
        .u64("count", &Sample::count, json::Presence::optional)
        .number("ratio", &Sample::ratio, json::Presence::optional)
        .text_list("tags", &Sample::tags, json::Presence::optional)
        .text("note", &Sample::note)
        .record_list("items", &Sample::items, item_reader(), json::Presence::optional);
    return r;
  }();
  return r;
}

void check_round_trip(const store::Meta& meta) {
  auto pretty = store::parse_meta(store::meta_pretty(meta));
  if (!pretty || !(*pretty == meta)) __builtin_trap();
  std::string compact;
  store::write_meta_json(meta, compact);
  auto again = store::parse_meta(compact);
  if (!again || !(*again == meta)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto meta = store::parse_meta(text)) check_round_trip(*meta);
  auto sample = sample_reader().read(text);
  if (!sample && sample.error().full().empty()) __builtin_trap();
  auto doc = json::parse_strict(text);
  auto full =
      doc ? sample_reader().read_value(*doc) : fail("Sample: invalid JSON: " + doc.error().full());
  if (sample.has_value() != full.has_value()) __builtin_trap();
  if (sample && !same(*sample, *full)) __builtin_trap();
  if (!sample && sample.error().full() != full.error().full()) __builtin_trap();
  if (doc) (void)json::compact(*doc);
  return 0;
}
