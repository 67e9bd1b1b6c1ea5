/*
 * Tests the JSON writer and the record reader. quote, compact and pretty must escape only what
 * JSON requires and keep members in insertion order. RecordReader fills a struct from an object or
 * a positional array through a static table of typed field bindings. Beyond explicit cases, read()
 * is held to a second path, parse_strict followed by read_value. On hand-picked edge cases and on
 * thousands of seeded random edits, both paths must accept and refuse the same inputs, give the
 * same records and give the same error text. Every reader error starts with the record name.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace talvenix::json {
namespace {

using namespace std::string_literals;

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The s suffix on "\0"s keeps the NUL as a one-byte string; a plain literal would give an empty
  // text.
  const std::vector<Case> cases = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b", R"("\b")"},
      {"\t", R"("\t")"},
      {"\n", R"("\n")"},
      {"\f", R"("\f")"},
      {"\r", R"("\r")"},
      {"\x01", R"("\u0001")"},
      {"\x1b", R"("\u001b")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\0"s, R"("\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"회의록 정리 중", "\"회의록 정리 중\""},
      {"😀 U+2028:\u2028", "\"😀 U+2028:\u2028\""},
      {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
  };
  for (const auto& c : cases) {
    // PrintToString shows control bytes escaped, so a failing case stays readable.
    EXPECT_EQ(quote(c.text), c.written) << "text bytes: " << testing::PrintToString(c.text);
    Value object = Value::object();
    object["k"] = c.text;
    EXPECT_EQ(compact(object), "{\"k\":" + c.written + "}");
  }
}

// "b" is set before "a" and is written first, so output follows insertion order rather than key
// order. Pretty output indents by two spaces, puts ": " after keys and keeps an empty array as []
// on one line.
TEST(JsonWrite, CompactAndPrettyForms) {
  Value v = Value::object();
  v["b"] = "x";
  v["a"] = 0u;
  v["list"] = Value::array();
  v["more"] = Value::array({"p", "q"});
  EXPECT_EQ(compact(v), R"({"b":"x","a":0,"list":[],"more":["p","q"]})");
  EXPECT_EQ(pretty(v),
            "{\n  \"b\": \"x\",\n  \"a\": 0,\n  \"list\": [],\n  \"more\": [\n    \"p\",\n"
            "    \"q\"\n  ]\n}");
  Value big = Value::object();
  // The uint64 maximum must come out exactly, digit for digit, which a route through double could
  // not give.
  big["n"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(compact(big), R"({"n":18446744073709551615})");
}

// A record with one field of every kind the reader offers.
struct Item {
  std::string name;
  friend bool operator==(const Item&, const Item&) = default;
};
// The initializers (count 7, ratio 0.5) are what an absent optional field must leave in place.
struct Sample {
  std::string text;
  std::uint64_t count = 7;
  double ratio = 0.5;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::vector<Item> items;
};

// Field by field, the ratio by its bits (0.0 and -0.0 differ).
bool same(const Sample& a, const Sample& b) {
  return a.text == b.text && a.count == b.count &&
         std::memcmp(&a.ratio, &b.ratio, sizeof a.ratio) == 0 && a.tags == b.tags &&
         a.note == b.note && a.items == b.items;
}

const RecordReader<Item>& item_reader() {
  // An immediately invoked lambda builds the table once into a function-local static; C++ makes
  // that first initialization thread-safe, and every test then reuses it.
  static const auto r = [] {
    RecordReader<Item> r("Item");
    r.text("name", &Item::name);
    return r;
  }();
  return r;
}

const RecordReader<Sample>& sample_reader() {
  static const auto r = [] {
    RecordReader<Sample> r("Sample");
    // The binding order also fixes the array form's positions, six slots from text to items. text
    // has no Presence argument and is required. note binds a std::optional, and the tests accept
    // it both absent and null.
    r.text("text", &Sample::text)
        .u64("count", &Sample::count, Presence::optional)
        .number("ratio", &Sample::ratio, Presence::optional)
        .text_list("tags", &Sample::tags, Presence::optional)
        .text("note", &Sample::note)
        .record_list("items", &Sample::items, item_reader(), Presence::optional);
    return r;
  }();
  return r;
}

TEST(JsonRead, AcceptsObjectAndArrayFormsWithDefaults) {
  // Surrounding whitespace, the extra "other" key inside an item, and the nested "unknown" value
  // are all skipped without error.
  auto full = sample_reader().read(
      R"( {"text":"t","count":18446744073709551615,"ratio":-1.5e2,"tags":["a","b"],)"
      R"("note":null,"items":[{"name":"x","other":1}],"unknown":{"deep":[1,{"z":null}]}} )");
  ASSERT_TRUE(full) << full.error().full();
  EXPECT_EQ(full->text, "t");
  EXPECT_EQ(full->count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(full->ratio, -150.0);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  // A JSON null for note leaves the optional empty.
  EXPECT_FALSE(full->note);
  EXPECT_EQ(full->items, std::vector<Item>{Item{"x"}});

  auto minimal = sample_reader().read("\n\t{\"text\":\"\"}\r\n");
  ASSERT_TRUE(minimal) << minimal.error().full();
  EXPECT_EQ(minimal->count, 7u) << "an absent optional field keeps the record's default";

  // Five values fill the first five slots in binding order, and the missing sixth (items) keeps
  // its default. The integer 2 is read into the double ratio as 2.0.
  auto array = sample_reader().read(R"(["t", 3, 2, ["x"], "n"])");
  ASSERT_TRUE(array) << array.error().full();
  EXPECT_EQ(array->count, 3u);
  EXPECT_EQ(array->ratio, 2.0);
  EXPECT_EQ(array->note, "n");
}

TEST(JsonRead, DecodesEscapesAndSurrogatePairs) {
  auto r = sample_reader().read(R"({"text":"\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\uD55C"})");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->text, "\"\\/\b\f\n\r\tAé😀한");
}

TEST(JsonRead, RefusesEveryBrokenRule) {
  struct Case {
    std::string input;
    std::string message_part;  // what the error names
  };
  // An empty message_part only demands a refusal with the "Sample: " prefix. The cases cover the
  // following: a BOM, top-level scalars, trailing bytes or a NUL after the document, trailing
  // commas, comments, single quotes, raw control bytes in strings, malformed or surrogate-encoding
  // UTF-8, lone surrogate escapes and unknown escapes. Keys match case-sensitively, and a known
  // key given twice is refused even with an equal value. count must be a non-negative integer
  // within 64 bits, with no sign, fraction or exponent, so -0 is refused.
  const std::vector<Case> cases = {
      {"", "empty"},
      {"   \n", "empty"},
      {"\xEF\xBB\xBF{\"text\":\"t\"}", "object or array"},
      {"\"text\"", "object or array"},
      {"12", "object or array"},
      {"null", "object or array"},
      {"{\"text\":\"t\"} x", ""},
      {"{\"text\":\"t\"}{}", ""},
      {"{\"text\":\"t\"}\0"s, "NUL"},
      {"{\"text\":\"t\"}\0garbage"s, "NUL"},
      {"{\"text\":\"t\",}", ""},
      {"{\"text\":\"t\" // c\n}", ""},
      {"{'text':'t'}", ""},
      {"{\"text\":\"a\tb\"}", ""},
      {"{\"text\":\"a\x01b\"}", ""},
      {"{\"text\":\"\xff\"}", ""},
      {"{\"text\":\"\xc3\"}", ""},
      {"{\"text\":\"\xed\xa0\x80\"}", ""},
      {"{\"text\":\"\\ud800\"}", ""},
      {"{\"text\":\"\\x41\"}", ""},
      {"{\"text\":\"t\"", ""},
      {"{}", "Sample: missing field `text`"},
      {"{\"Text\":\"t\"}", "missing field `text`"},
      {"{\"text\":null}", "field `text`"},
      {"{\"text\":1}", "field `text`"},
      {"{\"text\":\"a\",\"text\":\"a\"}", "field `text` given twice"},
      {"{\"text\":\"a\",\"count\":1,\"count\":1}", "field `count` given twice"},
      {"{\"text\":\"a\",\"text\":\"b\",\"x\":1,\"text\":\"c\"}", "field `text` given twice"},
      {"{\"text\":\"t\",\"count\":-1}", "field `count`"},
      {"{\"text\":\"t\",\"count\":-0}", "field `count`"},
      {"{\"text\":\"t\",\"count\":12.0}", "field `count`"},
      {"{\"text\":\"t\",\"count\":1e3}", "field `count`"},
      {"{\"text\":\"t\",\"count\":18446744073709551616}", "field `count`"},
      {"{\"text\":\"t\",\"count\":\"1\"}", "field `count`"},
      {"{\"text\":\"t\",\"count\":null}", "field `count`"},
      {"{\"text\":\"t\",\"count\":01}", ""},
      {"{\"text\":\"t\",\"count\":+1}", ""},
      {"{\"text\":\"t\",\"ratio\":\"1\"}", "field `ratio`"},
      {"{\"text\":\"t\",\"ratio\":1e400}", ""},
      {"{\"text\":\"t\",\"tags\":\"a\"}", "field `tags`"},
      {"{\"text\":\"t\",\"tags\":[\"a\",1]}", "field `tags`"},
      {"{\"text\":\"t\",\"tags\":[null]}", "field `tags`"},
      {"{\"text\":\"t\",\"items\":[{}]}", "field `items`: Item: missing field `name`"},
      {"{\"text\":\"t\",\"items\":[{\"name\":\"a\",\"name\":\"b\"}]}",
       "Item: field `name` given twice"},
      {"{\"text\":\"t\",\"items\":{}}", "field `items`"},
      {"[]", "expected 6 elements"},
      {"[\"t\",1,1,[],null,[],\"extra\"]", "at most 6 elements"},
      {"[1]", "field `text`"},
  };
  for (const auto& c : cases) {
    auto r = sample_reader().read(c.input);
    ASSERT_FALSE(r) << "accepted: " << testing::PrintToString(c.input);
    // find of an empty needle returns 0, so cases with an empty message_part pass on any text.
    EXPECT_NE(r.error().full().find(c.message_part), std::string::npos)
        << "input " << testing::PrintToString(c.input) << " gave: " << r.error().full();
    // Syntax errors too must carry the record name, not only field errors.
    EXPECT_TRUE(r.error().full().starts_with("Sample: ")) << r.error().full();
  }
}

// Only known keys at the record's own level are checked for repeats. Unknown keys may repeat and
// hold any value, and a "text" nested inside an unknown value is never bound.
TEST(JsonRead, UnknownKeysMayRepeatAndHoldAnything) {
  auto r = sample_reader().read(
      R"({"x":1,"x":[{"text":5}],"text":"t","y":null,"y":true,"z":{"text":1,"text":2},)"
      R"("x":{"a":[{"b":1,"b":2,"b":[3]}]},"x":"fourth"})");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->text, "t");
}

TEST(JsonRead, ObjectOnlyReaderRefusesTheArrayForm) {
  // With the array form turned off, an array input is refused with this exact message, even though
  // the field table alone would fit it.
  RecordReader<Item> r("Item", /*array_form=*/false);
  r.text("name", &Item::name);
  ASSERT_TRUE(r.read(R"({"name":"a"})"));
  auto refused = r.read(R"(["a"])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "Item: expected an object, found array");
}

TEST(JsonRead, DeepNestingInAnUnknownKeyIsHandled) {
  // 20000 nested arrays under an unknown key must be skipped without failing.
  std::string deep =
      "{\"text\":\"t\",\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_TRUE(sample_reader().read(deep));
}

// Deep and wide documents are read in one pass: a member added to an object never copies the
// members before it (a copy of a deep member recursed once per level and overflowed the stack).
TEST(JsonRead, DeepDocumentsReadWithoutCopyingEarlierMembers) {
  constexpr int depth = 40000;
  auto repeat = [](std::string_view part, int n) {
    std::string out;
    out.reserve(part.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      out += part;
    return out;
  };
  struct Case {
    std::string name;
    std::string input;
    bool reads;
  };
  // The first three cases put a deep value under an unknown key, before the known key, inside
  // two-member objects, or under a repeated key, and all must read. A deep list under text is
  // refused because text needs a string, and an unclosed document is refused.
  const std::vector<Case> cases = {
      {"deep list before the known key",
       "{\"x\":" + repeat("[", depth) + repeat("]", depth) + ",\"text\":\"t\"}", true},
      {"objects of two members, nested",
       "{\"text\":\"t\",\"x\":" + repeat("{\"a\":", depth) + "0" + repeat(",\"b\":0}", depth) + "}",
       true},
      {"the same key again after a deep value",
       "{\"text\":\"t\",\"x\":" + repeat("[", depth) + repeat("]", depth) + ",\"x\":1}", true},
      {"deep list in a known field", "{\"text\":" + repeat("[", depth) + repeat("]", depth) + "}",
       false},
      {"never closed", "{\"text\":\"t\",\"x\":" + repeat("[{\"a\":", depth), false},
  };
  for (const auto& c : cases) {
    auto r = sample_reader().read(c.input);
    EXPECT_EQ(r.has_value(), c.reads) << c.name << ": " << (r ? "" : r.error().full());
    if (r) {
      EXPECT_EQ(r->text, "t") << c.name;
    }
  }
  // Members keep their order and values once the object is closed.
  auto doc = parse_strict(R"({"b":[1,{"c":2,"d":[3]}],"a":"x","b":4})");
  ASSERT_TRUE(doc) << doc.error().full();
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", duplicate_marker("b")}));
  EXPECT_EQ(compact(doc->at("b")), R"([1,{"c":2,"d":[3]}])");
  EXPECT_EQ(doc->at(duplicate_marker("b")), 4);
}

// What read() gave before it had its one-pass path: the full parser, then the field table.
Result<Sample> read_through_parser(std::string_view text) {
  auto doc = parse_strict(text);
  // The prefix matches read()'s own form, "Sample: invalid JSON: ...", so that difference() can
  // compare error strings exactly.
  if (!doc) return fail(sample_reader().name() + ": invalid JSON: " + doc.error().full());
  return sample_reader().read_value(*doc);
}

// Empty where read() and the full parser agree on the text; else what differs.
std::string difference(std::string_view text) {
  // The two results are compared in three steps: acceptance, then the records through same(), then
  // the full error strings.
  auto quick = sample_reader().read(text);
  auto full = read_through_parser(text);
  if (quick.has_value() != full.has_value())
    return quick ? "read accepts what the parser refuses: " + full.error().full()
                 : "read refuses what the parser accepts: " + quick.error().full();
  if (quick && !same(*quick, *full)) return "read gives another record";
  if (!quick && quick.error().full() != full.error().full())
    return "errors differ: " + quick.error().full() + " / " + full.error().full();
  return "";
}

TEST(JsonRead, OnePassAgreesWithTheFullParserOnEdgeCases) {
  const std::vector<std::string> cases = {
      R"({"text":"t"})",
      " \t\r\n{ \"text\" : \"t\" , \"count\" : 0 } \n",
      R"({"text":"\u0000\u001f\u007f\u0080\u07ff\u0800\uffff\ud800\udc00\udbff\udfff"})",
      R"({"text":"\uDBFF\uDFFF\u00E9\u00e9"})",
      R"({"text":"\ud800\u0041"})",
      R"({"text":"\udc00"})",
      R"({"text":"\ud800\"})",
      R"({"text":"\u12"})",
      R"({"text":"\u12G4"})",
      R"({"text":"\a"})",
      "{\"text\":\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80"
      "\xf4\x8f\xbf\xbf\"}",
      "{\"text\":\"\xc0\x80\"}",
      "{\"text\":\"\xc1\xbf\"}",
      "{\"text\":\"\xe0\x9f\xbf\"}",
      "{\"text\":\"\xed\xa0\x80\"}",
      "{\"text\":\"\xf0\x8f\xbf\xbf\"}",
      "{\"text\":\"\xf4\x90\x80\x80\"}",
      "{\"text\":\"\xf5\x80\x80\x80\"}",
      "{\"text\":\"\xe2\x82\"}",
      "{\"text\":\"\x80\"}",
      "{\"text\":\"t\x7f\"}",
      "{\"text\":\"t\"}\0"s,
      "{\"text\":\"a\0b\"}"s,
      "{\"te\0xt\":\"t\"}"s,
      R"({"\u0074ext":"t"})",
      R"({"text":"t","te\u0078t":"u"})",
      R"({"text":"t","count":0})",
      R"({"text":"t","count":-0})",
      R"({"text":"t","count":00})",
      R"({"text":"t","count":18446744073709551615})",
      R"({"text":"t","count":18446744073709551616})",
      R"({"text":"t","count":1.0})",
      R"({"text":"t","count":1e0})",
      R"({"text":"t","count":1 })",
      R"({"text":"t","count":1x})",
      R"({"text":"t","ratio":-0})",
      R"({"text":"t","ratio":-0.0})",
      R"({"text":"t","ratio":0e0})",
      R"({"text":"t","ratio":-9223372036854775808})",
      R"({"text":"t","ratio":-9223372036854775809})",
      R"({"text":"t","ratio":9007199254740993})",
      R"({"text":"t","ratio":18446744073709551616})",
      R"({"text":"t","ratio":0.1})",
      R"({"text":"t","ratio":2.2250738585072011e-308})",
      R"({"text":"t","ratio":4.9e-324})",
      R"({"text":"t","ratio":1e-400})",
      R"({"text":"t","ratio":1.7976931348623157e308})",
      R"({"text":"t","ratio":1.7976931348623159e308})",
      R"({"text":"t","ratio":1E+2})",
      R"({"text":"t","ratio":1e})",
      R"({"text":"t","ratio":1.})",
      R"({"text":"t","ratio":.5})",
      R"({"text":"t","ratio":-})",
      R"({"text":"t","ratio":+1})",
      R"({"text":"t","x":1e400})",
      R"({"text":"t","x":-1e-400})",
      R"({"text":"t","x":[1.5,-0,0.0e-0,true,false,null,"s",{},[],{"a":{"b":[]}}]})",
      R"({"text":"t","x":[1,]})",
      R"({"text":"t","x":{"a":1,}})",
      R"({"text":"t","x":{"a"}})",
      R"({"text":"t","x":{1:2}})",
      R"({"text":"t","x":[}})",
      R"({"text":"t","x":tru})",
      R"({"text":"t","x":nul})",
      R"({"text":"t","x":falsey})",
      R"({"text":"t","x":"\q"})",
      R"({"text":"t","note":null})",
      R"({"text":"t","note":nullx})",
      R"({"text":"t","note":"n","note":null})",
      R"({"text":"t","tags":null})",
      R"({"text":"t","tags":[]})",
      R"({"text":"t","tags":[ "a" , "b" ]})",
      R"({"text":"t","tags":["a",]})",
      R"({"text":"t","tags":["a" "b"]})",
      R"({"text":"t","items":[]})",
      R"({"text":"t","items":[["a"]]})",
      R"({"text":"t","items":[{"name":"a","name":"b"}]})",
      R"({"text":"t","items":[{"name":"a","more":[{"name":1}]},{"name":"b"}]})",
      R"({"text":"t","items":[{"name":"a"},]})",
      R"({"text":"t","text":"t"})",
      R"({"x":1,"x":2,"text":"t"})",
      R"({"text":"t",})",
      R"({"text":"t"}})",
      R"({"text":"t"})" + std::string(" \v"),
      R"({,"text":"t"})",
      R"({"text" "t"})",
      R"({"text":"t")",
      R"({"text":"t)",
      R"({"text")",
      R"({)",
      R"({})",
      R"([])",
      R"(["t"])",
      "\xef\xbb\xbf{\"text\":\"t\"}",
      "\f{\"text\":\"t\"}",
      "{\"text\":\"t\",\"x\":" + std::string(300, '9') + "}",
      "{\"text\":\"t\",\"x\":" + std::string(301, '9') + "}",
      "{\"text\":\"t\",\"x\":" + std::string(309, '9') + "}",
      "{\"text\":\"t\",\"x\":-" + std::string(400, '9') + "}",
      "{\"text\":\"t\",\"x\":" + std::string(400, '9') + ".5}",
      "{\"text\":\"t\",\"ratio\":" + std::string(320, '1') + "}",
      "{\"text\":\"t\",\"ratio\":0." + std::string(400, '1') + "}",
  };
  for (const auto& text : cases)
    EXPECT_EQ(difference(text), "") << testing::PrintToString(text);
}

// Seeded edits of valid records: bytes replaced, inserted and removed, slices repeated.
TEST(JsonRead, OnePassAgreesWithTheFullParserOnEditedRecords) {
  // The three seeds are valid records. The second uses keys unknown to Sample apart from text, so
  // edits there mostly hit the skipping path.
  const std::vector<std::string> seeds = {
      R"({"text":"회의 \"A\"\n","count":18446744073709551615,"ratio":-1.5e2,"tags":["a","\u00e9"],)"
      R"("note":null,"items":[{"name":"x","other":1}],"unknown":{"deep":[1,{"z":null}]}})",
      R"({"text":"t","id":"2026-03-07 0905 회의","title":"회의","started":"2026-03-07T09:05:03.120+09:00",)"
      R"("seconds":95,"status":"done","stage":"","error":"","warnings":["a\"b","\u0001"]})",
      "{\n  \"text\": \"t\",\n  \"count\": 3,\n  \"ratio\": 0.25,\n  \"tags\": [],\n"
      "  \"note\": \"\\ud83d\\ude00\",\n  \"items\": []\n}",
  };
  // The s suffix keeps the embedded \x00. The set mixes structural characters, number and literal
  // characters, and bytes that start or break UTF-8 sequences.
  const std::string alphabet =
      "{}[],:\"\\ \t\n0123456789-+.eEnulltruefalsextu/dDcC8F\x00\x01\x7f\x80\xbf\xc3\xed\xa0"
      "\xf0\xf4\xff"s;
  // A fixed seed makes every run make the same edits, so a failure can be repeated.
  std::mt19937 random(12);
  // Gives a uniform value in [0, n-1]. n must not be zero, which is why the edit loop stops once
  // the text is empty.
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int accepted = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = seeds[below(seeds.size())];
    // Applies one to three edits. Each edit picks a position and one of four kinds: replace a
    // byte, insert a byte, erase one to three bytes, or copy a slice of one to twelve bytes
    // elsewhere.
    for (std::size_t edits = 1 + below(3); edits > 0 && !text.empty(); --edits) {
      std::size_t at = below(text.size());
      switch (below(4)) {
        case 0:
          text[at] = alphabet[below(alphabet.size())];
          break;
        case 1:
          text.insert(at, 1, alphabet[below(alphabet.size())]);
          break;
        case 2:
          // erase and substr clamp their counts at the end of the string, so a run past the end
          // only shortens the slice.
          text.erase(at, 1 + below(3));
          break;
        default:
          text.insert(at, text.substr(below(text.size()), 1 + below(12)));
          break;
      }
    }
    std::string differs = difference(text);
    // ASSERT stops at the first disagreement and prints the text that caused it.
    ASSERT_EQ(differs, "") << testing::PrintToString(text);
    // The bool adds as 0 or 1 to count how many edited records read.
    accepted += sample_reader().read(text).has_value();
  }
  // The edits must leave enough records readable for the accepted side to be compared too.
  EXPECT_GT(accepted, 500) << accepted;
}

}  // namespace
}  // namespace talvenix::json
