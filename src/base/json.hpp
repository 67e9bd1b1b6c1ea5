// JSON writing and the one strict reader behind every record the program reads.
//
// Writing: build an `ordered_json` and call `compact()` or `pretty()`; strings escape only the
// double quote, the backslash and the bytes 0x00-0x1F, and non-ASCII text is written as it is.
//
// Reading: a `RecordReader<T>` is a table of fields. It accepts the object form (exact keys,
// unknown keys skipped, a known key given twice fails) and, where allowed, the array form (the
// field values in table order). Types are exact; messages name the record and the field.
//
// A record in the object form with plain values is read in one pass straight into T; anything
// that pass does not take (the array form, a broken document, a wrong type, a key given twice)
// goes through the full parser, which alone decides what to refuse and how to say so.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace talvenix::json {

using Value = nlohmann::ordered_json;

// Compact text: no white space anywhere.
std::string compact(const Value& value);
// meta.json's form: two-space indent, "key": value, no line feed after the last "}".
std::string pretty(const Value& value);
// A JSON string literal (with its quotes) for text, escaped as above.
std::string quote(std::string_view text);

// Parses one JSON document strictly: the first character after white space must be '{' or '[',
// strings follow RFC 8259 (no raw control characters, valid UTF-8, valid escapes) and only white
// space may follow the value. A key given twice in one object is kept apart as
// duplicate_marker(key) so that readers can refuse it.
Result<Value> parse_strict(std::string_view text);
std::string duplicate_marker(std::string_view key);

namespace detail {

// A forward reader over JSON text for the record reader's one-pass path. Every method that
// returns bool returns false where the text is not what it takes; the caller then leaves the
// whole document to the full parser. Values taken are exactly what the full parser gives.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space, then takes `c` if it comes next.
  bool take(char c) {
    skip_white_space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  // Takes a null literal if one comes next.
  bool null();
  // A string, its escapes decoded, its UTF-8 checked.
  bool string(std::string& out);
  // An integer without sign, fraction or exponent that fits 64 bits.
  bool unsigned_integer(std::uint64_t& out);
  // Any number, as the full parser converts it to a double.
  bool number(double& out);
  // Any valid value, nested to any depth, read and dropped.
  bool skip_value();
  // Only white space is left.
  bool at_end() {
    skip_white_space();
    return at_ == end_;
  }

 private:
  void skip_white_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
      ++at_;
  }
  bool scan_string(std::string* out);
  bool scan_number(std::string_view& token, bool& integral);

  const char* at_;
  const char* end_;
};

}  // namespace detail

enum class Presence {
  required,          // absent fails; null fails
  optional,          // absent keeps the default; null fails
  optional_or_null,  // absent or null keeps the default
};

template <class T>
class RecordReader {
 public:
  using Assign = std::function<Result<void>(const Value&, T&)>;
  using Quick = std::function<bool(detail::Cursor&, T&)>;

  explicit RecordReader(std::string name, bool array_form = true)
      : name_(std::move(name)), array_form_(array_form) {}

  RecordReader& text(std::string key, std::string T::*member, Presence p = Presence::required) {
    return add(
        std::move(key), p,
        [member](const Value& v, T& out) -> Result<void> {
          if (!v.is_string()) return type_error(v, "a string");
          out.*member = v.template get<std::string>();
          return {};
        },
        [member](detail::Cursor& in, T& out) { return in.string(out.*member); });
  }
  // Absent or null reads as nullopt.
  RecordReader& text(std::string key, std::optional<std::string> T::*member) {
    return add(
        std::move(key), Presence::optional_or_null,
        [member](const Value& v, T& out) -> Result<void> {
          if (!v.is_string()) return type_error(v, "a string");
          out.*member = v.template get<std::string>();
          return {};
        },
        [member](detail::Cursor& in, T& out) {
          std::string text;
          if (!in.string(text)) return false;
          out.*member = std::move(text);
          return true;
        });
  }
  // An unsigned 64-bit integer written without sign, fraction or exponent.
  RecordReader& u64(std::string key, std::uint64_t T::*member, Presence p = Presence::required) {
    return add(
        std::move(key), p,
        [member](const Value& v, T& out) -> Result<void> {
          if (!v.is_number_unsigned()) return type_error(v, "an unsigned integer");
          out.*member = v.template get<std::uint64_t>();
          return {};
        },
        [member](detail::Cursor& in, T& out) { return in.unsigned_integer(out.*member); });
  }
  // Any JSON number (integer, fraction or exponent).
  RecordReader& number(std::string key, double T::*member, Presence p = Presence::required) {
    return add(
        std::move(key), p,
        [member](const Value& v, T& out) -> Result<void> {
          if (!v.is_number()) return type_error(v, "a number");
          out.*member = v.template get<double>();
          return {};
        },
        [member](detail::Cursor& in, T& out) { return in.number(out.*member); });
  }
  RecordReader& text_list(std::string key, std::vector<std::string> T::*member,
                          Presence p = Presence::required) {
    return add(
        std::move(key), p,
        [member](const Value& v, T& out) -> Result<void> {
          if (!v.is_array()) return type_error(v, "a list of strings");
          std::vector<std::string> items;
          for (const auto& item : v) {
            if (!item.is_string()) return type_error(item, "a string in the list");
            items.push_back(item.template get<std::string>());
          }
          out.*member = std::move(items);
          return {};
        },
        [member](detail::Cursor& in, T& out) {
          std::vector<std::string> items;
          if (!in.take('[')) return false;
          if (!in.take(']')) {
            do {
              if (!in.string(items.emplace_back())) return false;
            } while (in.take(','));
            if (!in.take(']')) return false;
          }
          out.*member = std::move(items);
          return true;
        });
  }
  // `element` must outlive this reader (readers are usually function-local statics).
  template <class U>
  RecordReader& record_list(std::string key, std::vector<U> T::*member,
                            const RecordReader<U>& element, Presence p = Presence::required) {
    return add(
        std::move(key), p,
        [member, &element](const Value& v, T& out) -> Result<void> {
          if (!v.is_array()) return type_error(v, "a list of " + element.name());
          std::vector<U> items;
          for (const auto& item : v) {
            auto read = element.read_value(item);
            if (!read) return fail(read.error().outer());
            items.push_back(std::move(*read));
          }
          out.*member = std::move(items);
          return {};
        },
        [member, &element](detail::Cursor& in, T& out) {
          std::vector<U> items;
          if (!in.take('[')) return false;
          if (!in.take(']')) {
            do {
              auto item = element.quick_read(in);
              if (!item) return false;
              items.push_back(std::move(*item));
            } while (in.take(','));
            if (!in.take(']')) return false;
          }
          out.*member = std::move(items);
          return true;
        });
  }

  // Parses text and reads the record from it.
  Result<T> read(std::string_view text) const {
    detail::Cursor in(text);
    if (auto quick = quick_read(in); quick && in.at_end()) return std::move(*quick);
    auto doc = parse_strict(text);
    if (!doc) return fail(fmt_error("invalid JSON: " + doc.error().full()));
    return read_value(*doc);
  }

  // Reads the record from an already parsed value (nested records).
  Result<T> read_value(const Value& value) const {
    T out{};
    if (value.is_object()) {
      for (const auto& field : fields_) {
        if (value.contains(duplicate_marker(field.key)))
          return fail(fmt_error("field `" + field.key + "` given twice"));
        auto it = value.find(field.key);
        if (auto r = take(field, it == value.end() ? nullptr : &*it, out); !r)
          return fail(r.error());
      }
      return out;
    }
    if (value.is_array() && array_form_) {
      if (value.size() > fields_.size())
        return fail(fmt_error("expected at most " + std::to_string(fields_.size()) +
                              " elements, found " + std::to_string(value.size())));
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        const Value* v = i < value.size() ? &value[i] : nullptr;
        if (!v && fields_[i].presence == Presence::required)
          return fail(fmt_error("expected " + expected_elements() + ", found " +
                                std::to_string(value.size()) + " elements"));
        if (auto r = take(fields_[i], v, out); !r) return fail(r.error());
      }
      return out;
    }
    return fail(fmt_error(std::string("expected ") +
                          (array_form_ ? "an object or array" : "an object") + ", found " +
                          value.type_name()));
  }

  const std::string& name() const { return name_; }

 private:
  template <class>
  friend class RecordReader;

  struct Field {
    std::string key;
    Presence presence;
    Assign assign;
    Quick quick;
  };

  // Enough for every record the program reads; a longer table always takes the full parser.
  static constexpr std::size_t kQuickFields = 64;

  RecordReader& add(std::string key, Presence p, Assign assign, Quick quick) {
    fields_.push_back(Field{std::move(key), p, std::move(assign), std::move(quick)});
    return *this;
  }

  // The one-pass read of an object at the cursor: the record, or nullopt where the full parser
  // must decide (it may still accept: nullopt says nothing about the document).
  std::optional<T> quick_read(detail::Cursor& in) const {
    if (fields_.size() > kQuickFields || !in.take('{')) return std::nullopt;
    T out{};
    std::bitset<kQuickFields> seen;
    if (!in.take('}')) {
      std::string key;
      do {
        if (!in.string(key) || !in.take(':')) return std::nullopt;
        std::size_t i = 0;
        while (i < fields_.size() && fields_[i].key != key)
          ++i;
        if (i == fields_.size()) {
          if (!in.skip_value()) return std::nullopt;
          continue;
        }
        if (seen[i]) return std::nullopt;
        seen[i] = true;
        const Field& field = fields_[i];
        if (field.presence == Presence::optional_or_null && in.null()) continue;
        if (!field.quick(in, out)) return std::nullopt;
      } while (in.take(','));
      if (!in.take('}')) return std::nullopt;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (!seen[i] && fields_[i].presence == Presence::required) return std::nullopt;
    return out;
  }

  Result<void> take(const Field& field, const Value* v, T& out) const {
    if (!v || (v->is_null() && field.presence == Presence::optional_or_null)) {
      if (field.presence == Presence::required)
        return fail(fmt_error("missing field `" + field.key + "`"));
      return {};
    }
    auto r = field.assign(*v, out);
    if (!r) return fail(fmt_error("field `" + field.key + "`: " + r.error().outer()));
    return {};
  }

  static std::unexpected<Error> type_error(const Value& v, const std::string& wanted) {
    return fail("expected " + wanted + ", found " + describe(v));
  }

  static std::string describe(const Value& v) {
    if (v.is_number_float()) return "a number with fraction or exponent";
    if (v.is_number_integer() && !v.is_number_unsigned()) return "a negative number";
    return v.type_name();
  }

  std::string expected_elements() const {
    std::string list;
    for (const auto& f : fields_)
      list += (list.empty() ? "" : ", ") + f.key;
    return std::to_string(fields_.size()) + " elements (" + list + ")";
  }

  Error fmt_error(std::string detail) const { return Error(name_ + ": " + detail); }

  std::string name_;
  bool array_form_;
  std::vector<Field> fields_;
};

}  // namespace talvenix::json
