#include "base/json.hpp"

#include <cstddef>
#include <unordered_map>
#include <vector>

namespace talvenix::json {

namespace {

constexpr auto kReplace = Value::error_handler_t::replace;

// Builds the document like nlohmann's own DOM parser, except that a key seen twice in one object
// is stored under its duplicate marker instead of overwriting the first value.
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
    Value* made = put(Value::object()) ? last_ : nullptr;
    stack_.push_back(made);
    keys_.emplace_back();
    return made != nullptr;
  }
  bool key(string_t& k) {
    // The ordered object looks keys up one by one; an index keeps objects with many keys linear.
    // A key seen before goes to its duplicate marker; later occurrences replace the marker's value.
    auto& index = keys_.back();
    key_ = index.contains(k) ? duplicate_marker(k) : k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Value* made = put(Value::array()) ? last_ : nullptr;
    stack_.push_back(made);
    keys_.emplace_back();
    return made != nullptr;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message_ = e.what();
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  template <class V>
  bool put(V&& v) {
    if (stack_.empty()) {
      root_ = Value(std::forward<V>(v));
      last_ = &root_;
    } else if (Value& parent = *stack_.back(); parent.is_array()) {
      parent.push_back(Value(std::forward<V>(v)));
      last_ = &parent.back();
    } else {
      auto* members = parent.get_ptr<Value::object_t*>();
      auto& index = keys_.back();
      if (auto at = index.find(key_); at != index.end()) {
        last_ = &(members->begin()[static_cast<std::ptrdiff_t>(at->second)].second =
                      Value(std::forward<V>(v)));
      } else {
        index.emplace(key_, members->size());
        members->emplace_back(key_, Value(std::forward<V>(v)));
        last_ = &members->back().second;
      }
    }
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  Value* last_ = nullptr;
  std::vector<std::unordered_map<std::string, std::size_t>> keys_;  // per open object or array
  std::string key_;
  std::string message_;
};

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
