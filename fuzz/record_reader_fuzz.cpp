// Feeds arbitrary bytes to the strict record reader: the meeting record's table and a table with
// every kind of field. Whatever reads as a meeting record must write back and read the same.
#include <cstddef>
#include <cstdint>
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
  if (auto sample = sample_reader().read(text); !sample && sample.error().full().empty())
    __builtin_trap();
  if (auto value = json::parse_strict(text)) (void)json::compact(*value);
  return 0;
}
