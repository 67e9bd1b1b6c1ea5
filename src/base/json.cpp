#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace talvenix::json {

namespace {

constexpr auto kReplace = Value::error_handler_t::replace;

// Builds the document like nlohmann's own DOM parser, except that a key seen twice in one object
// is stored under its duplicate marker instead of overwriting the first value.
//
// The members of an open object wait in a list of (key, value) pairs that moves on growth; they
// move into the ordered object, reserved to size, when it closes. (The ordered object's own
// vector holds pair<const string, Value>, which copies on growth: every new member would copy
// every earlier one deeply, quadratic in the document and recursive in its depth.)
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit StrictBuilder(Value& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    Value* made = put(Value::object());
    stack_.push_back(made);
    objects_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    // A key seen before goes to its duplicate marker; later occurrences replace the marker's value.
    OpenObject& open = objects_.back();
    open.key = open.index.contains(k) ? duplicate_marker(k) : std::move(k);
    return true;
  }
  bool end_object() {
    OpenObject& open = objects_.back();
    auto* members = stack_.back()->get_ptr<Value::object_t*>();
    members->reserve(open.members.size());
    for (auto& [k, v] : open.members)
      members->emplace_back(std::move(k), std::move(v));
    stack_.pop_back();
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(put(Value::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message_ = e.what();
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  struct OpenObject {
    std::vector<std::pair<std::string, Value>> members;
    std::unordered_map<std::string, std::size_t> index;  // key -> position in members
    std::string key;                                     // the key of the value that comes next
  };

  // Places a value where the parser stands and returns it.
  template <class V>
  Value* put(V&& v) {
    if (stack_.empty()) {
      root_ = Value(std::forward<V>(v));
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(Value(std::forward<V>(v)));
      return &parent.back();
    }
    OpenObject& open = objects_.back();
    if (auto at = open.index.find(open.key); at != open.index.end())
      return &(open.members[at->second].second = Value(std::forward<V>(v)));
    open.index.emplace(open.key, open.members.size());
    open.members.emplace_back(std::move(open.key), Value(std::forward<V>(v)));
    return &open.members.back().second;
  }

  Value& root_;
  std::vector<Value*> stack_;        // the open objects and arrays, innermost last
  std::vector<OpenObject> objects_;  // the open objects' members, innermost last
  std::string message_;
};
// Growth of objects_ must move the open members, never copy them: stack_ points into them.
static_assert(std::is_nothrow_move_constructible_v<std::vector<std::pair<std::string, Value>>> &&
              std::is_nothrow_move_constructible_v<std::unordered_map<std::string, std::size_t>>);

// Drops nlohmann's "[json.exception.parse_error.101] " prefix: the rest says what and where.
std::string readable(std::string message) {
  if (auto end = message.find("] ");
      message.starts_with("[json.exception.") && end != std::string::npos)
    message.erase(0, end + 2);
  return message;
}

}  // namespace

namespace detail {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits after "\u"; -1 where they are not.
int code_unit(const char* at, const char* end) {
  if (end - at < 4) return -1;
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_digit(at[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The length of the well-formed UTF-8 sequence that starts at `at` with a byte of 0x80 or more
// (no overlong forms, no surrogates, nothing above U+10FFFF); 0 where it is ill-formed.
std::size_t utf8_sequence(const unsigned char* at, const unsigned char* end) {
  unsigned char lead = at[0];
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - at) < length) return 0;
  if (at[1] < low || at[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  return length;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A double can hold every integer of up to this many digits without overflow.
constexpr std::size_t kFiniteDigits = 300;

// What the full parser makes of a number token: a double, or false where it refuses the token
// (a value out of a double's range) or this reader cannot be sure.
bool token_value(std::string_view token, bool integral, double& out) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (integral) {
    // Integers that fit 64 bits are converted from the integer, as the full parser stores them.
    if (token[0] == '-') {
      std::int64_t v = 0;
      if (auto [end, ec] = std::from_chars(first, last, v); ec == std::errc() && end == last) {
        out = static_cast<double>(v);
        return true;
      }
    } else {
      std::uint64_t v = 0;
      if (auto [end, ec] = std::from_chars(first, last, v); ec == std::errc() && end == last) {
        out = static_cast<double>(v);
        return true;
      }
    }
  }
  // Correctly rounded in any locale; a result out of range is left to the full parser.
  double v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

bool Cursor::null() {
  skip_white_space();
  if (end_ - at_ < 4 || std::string_view(at_, 4) != "null") return false;
  at_ += 4;
  return true;
}

bool Cursor::string(std::string& out) {
  out.clear();
  return scan_string(&out);
}

bool Cursor::scan_string(std::string* out) {
  skip_white_space();
  if (at_ == end_ || *at_ != '"') return false;
  ++at_;
  for (;;) {
    // A run of plain bytes is copied at once.
    const char* run = at_;
    while (at_ != end_) {
      auto c = static_cast<unsigned char>(*at_);
      if (c < 0x20 || c == '"' || c == '\\') break;
      if (c < 0x80) {
        ++at_;
        continue;
      }
      std::size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(at_),
                                         reinterpret_cast<const unsigned char*>(end_));
      if (length == 0) return false;
      at_ += length;
    }
    if (out) out->append(run, at_);
    if (at_ == end_) return false;
    char c = *at_++;
    if (c == '"') return true;
    if (c != '\\' || at_ == end_) return false;  // a raw control byte, or a cut escape
    char escape = *at_++;
    char plain;
    switch (escape) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        int unit = code_unit(at_, end_);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        at_ += 4;
        auto cp = static_cast<std::uint32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high surrogate must come with its low one.
          if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
          int second = code_unit(at_ + 2, end_);
          if (second < 0xDC00 || second > 0xDFFF) return false;
          at_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
        }
        if (out) text::append_utf8(*out, static_cast<char32_t>(cp));
        continue;
      }
      default:
        return false;
    }
    if (out) out->push_back(plain);
  }
}

bool Cursor::scan_number(std::string_view& token, bool& integral) {
  skip_white_space();
  const char* start = at_;
  if (at_ != end_ && *at_ == '-') ++at_;
  if (at_ == end_ || !is_digit(*at_)) return false;
  if (*at_ == '0') {
    ++at_;
  } else {
    while (at_ != end_ && is_digit(*at_))
      ++at_;
  }
  std::size_t whole_digits = static_cast<std::size_t>(at_ - start);
  integral = true;
  if (at_ != end_ && *at_ == '.') {
    integral = false;
    ++at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    while (at_ != end_ && is_digit(*at_))
      ++at_;
  }
  bool exponent = false;
  if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
    integral = false;
    exponent = true;
    ++at_;
    if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    while (at_ != end_ && is_digit(*at_))
      ++at_;
  }
  // A digit straight after a leading zero ("01") is refused by the full parser.
  if (at_ != end_ && is_digit(*at_)) return false;
  token = std::string_view(start, static_cast<std::size_t>(at_ - start));
  // The full parser refuses a number beyond a double's range; only short ones are sure here.
  return !exponent ? whole_digits <= kFiniteDigits : true;
}

bool Cursor::unsigned_integer(std::uint64_t& out) {
  std::string_view token;
  bool integral = false;
  if (!scan_number(token, integral) || !integral || token[0] == '-') return false;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  return ec == std::errc() && end == token.data() + token.size();
}

bool Cursor::number(double& out) {
  std::string_view token;
  bool integral = false;
  return scan_number(token, integral) && token_value(token, integral, out);
}

bool Cursor::skip_value() {
  std::string open;  // the closing bracket of every open object and list, innermost last
  for (;;) {
    skip_white_space();
    if (at_ == end_) return false;
    bool value_done = true;
    switch (*at_) {
      case '{':
        ++at_;
        if (!take('}')) {
          open.push_back('}');
          if (!scan_string(nullptr) || !take(':')) return false;
          value_done = false;
        }
        break;
      case '[':
        ++at_;
        if (!take(']')) {
          open.push_back(']');
          value_done = false;
        }
        break;
      case '"':
        if (!scan_string(nullptr)) return false;
        break;
      case 't':
      case 'f':
      case 'n': {
        std::string_view literal = *at_ == 't' ? "true" : *at_ == 'f' ? "false" : "null";
        if (static_cast<std::size_t>(end_ - at_) < literal.size() ||
            std::string_view(at_, literal.size()) != literal)
          return false;
        at_ += literal.size();
        break;
      }
      default: {
        std::string_view token;
        bool integral = false;
        double value = 0;
        if (!scan_number(token, integral)) return false;
        if (!integral && !token_value(token, integral, value)) return false;
        break;
      }
    }
    if (!value_done) continue;
    // After a value: close what ends here, then go on to the next member or element.
    for (;;) {
      if (open.empty()) return true;
      if (take(',')) {
        if (open.back() == '}' && (!scan_string(nullptr) || !take(':'))) return false;
        break;
      }
      if (!take(open.back())) return false;
      open.pop_back();
    }
  }
}

}  // namespace detail

std::string compact(const Value& value) {
  return value.dump(-1, ' ', false, kReplace);
}

std::string pretty(const Value& value) {
  return value.dump(2, ' ', false, kReplace);
}

std::string quote(std::string_view text) {
  return Value(std::string(text)).dump(-1, ' ', false, kReplace);
}

std::string duplicate_marker(std::string_view key) {
  // 0xFF never occurs in valid UTF-8, so no parsed key can collide with a marker.
  return "\xff" + std::string(key);
}

Result<Value> parse_strict(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return fail("empty document");
  if (text[first] != '{' && text[first] != '[')
    return fail("expected an object or array at position " + std::to_string(first + 1));
  // The parser takes a NUL byte for the end of input; JSON text never holds one.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail("unexpected NUL byte at position " + std::to_string(nul + 1));
  Value root;
  StrictBuilder builder(root);
  bool ok = Value::sax_parse(text.substr(first), &builder, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(readable(builder.message().empty() ? "invalid JSON" : builder.message()));
  return root;
}

}  // namespace talvenix::json
