#include "base/json.hpp"

#include <cstddef>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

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
