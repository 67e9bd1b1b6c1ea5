/*
 * Parses Semantic Versioning 2.0.0 strings into Version and orders them by precedence.
 * parse_version peels off build metadata at the first '+' and then a pre-release at the first '-',
 * and requires exactly three numeric core parts. compare_versions orders by the core numbers, then
 * by the pre-release identifiers, ignoring build metadata.
 */
#include "update/version.hpp"

#include <cctype>
#include <charconv>
#include <vector>

namespace talvenix::updater {

namespace {

// Keeps empty pieces, so "a..b" gives "a", "", "b", and the empty text gives one empty identifier;
// identifiers_ok rejects both.
std::vector<std::string_view> identifiers_of(std::string_view text) {
  std::vector<std::string_view> ids;
  for (std::size_t start = 0;;) {
    auto dot = text.find('.', start);
    ids.push_back(text.substr(start, dot == text.npos ? text.npos : dot - start));
    if (dot == text.npos) break;
    start = dot + 1;
  }
  return ids;
}

bool all_digits(std::string_view id) {
  return id.find_first_not_of("0123456789") == id.npos;
}

// Non-empty identifiers of ASCII letters, digits and "-"; numeric ones without leading zeros
// where `numeric_no_leading_zero`.
bool identifiers_ok(std::string_view text, bool numeric_no_leading_zero) {
  for (auto id : identifiers_of(text)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Rejects leading zeros and values beyond 64 bits, the latter through from_chars reporting out of
// range.
std::optional<std::uint64_t> numeric(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  if (auto plus = text.find('+'); plus != text.npos) {
    auto build = text.substr(plus + 1);
    if (!identifiers_ok(build, false)) return std::nullopt;
    v.build_metadata = std::string(build);
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  // Only the first '-' splits, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (auto dash = text.find('-'); dash != text.npos) {
    core = text.substr(0, dash);
    auto pre = text.substr(dash + 1);
    if (!identifiers_ok(pre, true)) return std::nullopt;
    v.pre_release = std::string(pre);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == core.npos)) return std::nullopt;
    auto n = numeric(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() && b.pre_release.empty()) return 0;
  if (a.pre_release.empty()) return 1;
  if (b.pre_release.empty()) return -1;
  const auto xs = identifiers_of(a.pre_release);
  const auto ys = identifiers_of(b.pre_release);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    const auto x = xs[i];
    const auto y = ys[i];
    bool xn = all_digits(x);
    bool yn = all_digits(y);
    // Numeric identifiers are compared as text, by length first: "9" ranks below "10", and numbers
    // too long for 64 bits still order.
    if (xn && yn) {
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = cmp(x, y)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  // When all shared identifiers are equal, more identifiers rank higher, so "alpha" ranks below
  // "alpha.1".
  return cmp(xs.size(), ys.size());
}

}  // namespace talvenix::updater
