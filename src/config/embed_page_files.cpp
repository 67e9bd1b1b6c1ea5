// Build-time generator: compiles the page files and the icons into one C++ source.
//
//   talvenix-embed OUT.cpp SIGN_IN_DOMAIN [fonts-first=FAMILY,...] [page:/path=FILE ...]
//                  [icon:SIZE=FILE ...] [script:FEATURE=FILE ...]
//
// Each page file is Brotli-compressed (quality 11); in HTML, JS and CSS the placeholder
// @TALVENIX_SIGN_IN_DOMAIN@ is replaced first. With fonts-first, every font stack in a style sheet
// that names some of those families gets them at its front, in that order: a platform's build
// puts the families it has before the ones it never has, which it would look up in vain at every
// start. For an HTML page the SHA-256 digests of its inline scripts are recorded as CSP source
// expressions. Icons and the feature scripts that the window injects into the page are embedded
// as they are; the scripts are not page files.
#include <brotli/encode.h>
#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string media_type(const std::string& path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  const std::string low = lower(html);
  std::size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(at, tag_end - at);
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src") != std::string::npos ||
                   tag.find("\tsrc") != std::string::npos || tag.find("\nsrc") != std::string::npos;
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

std::string digest_expression(const std::string& script) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void bytes(std::ostringstream& out, const std::string& name, const std::string& data) {
  out << "alignas(16) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ',';
  }
  if (data.empty()) out << " 0";
  out << "\n};\n";
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

std::string trim(const std::string& s) {
  const char* space = " \t\r\n\f";
  std::size_t begin = s.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t next; (next = s.find(by, at)) != std::string::npos; at = next + 1)
    parts.push_back(s.substr(at, next - at));
  parts.push_back(s.substr(at));
  return parts;
}

// The end of the quoted string that starts at `at`, or npos.
std::size_t string_end(const std::string& s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == s[at])
      return i;
  }
  return std::string::npos;
}

// A family of a font stack without its quotes, lower-cased, for comparing.
std::string family_key(const std::string& family) {
  std::string f = trim(family);
  if (f.size() >= 2 && (f.front() == '"' || f.front() == '\'') && f.back() == f.front())
    f = f.substr(1, f.size() - 2);
  return lower(f);
}

// The value of a font or font-family declaration with the named families moved to its front;
// the value as it is when it names none of them.
std::string families_first(const std::string& value, bool shorthand,
                           const std::vector<std::string>& first) {
  // Split at commas outside strings; "!important" stays at the end.
  std::vector<std::string> items;
  std::string item, tail;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"' || c == '\'') {
      std::size_t end = string_end(value, i);
      if (end == std::string::npos) return value;
      item += value.substr(i, end - i + 1);
      i = end;
    } else if (c == ',') {
      items.push_back(item);
      item.clear();
    } else if (c == '!') {
      tail = value.substr(i);
      break;
    } else {
      item += c;
    }
  }
  items.push_back(item);
  const std::size_t lead = value.find_first_not_of(" \t\r\n\f");
  std::string prefix = lead == std::string::npos ? value : value.substr(0, lead);
  // In the shorthand the first family follows the size: it is the last word, or the last string.
  std::string head = trim(items[0]);
  if (shorthand) {
    std::size_t start = head.empty() ? 0 : head.find_last_of(" \t\r\n\f") + 1;
    if (!head.empty() && (head.back() == '"' || head.back() == '\'')) {
      start = head.rfind(head.back(), head.size() - 2);
      if (start == std::string::npos) return value;
    }
    prefix += head.substr(0, start);
    items[0] = head.substr(start);
  }
  std::vector<std::string> families;
  for (const auto& f : items)
    families.push_back(trim(f));
  std::vector<std::string> front, rest = families;
  for (const auto& name : first) {
    for (auto it = rest.begin(); it != rest.end(); ++it) {
      if (family_key(*it) != lower(name)) continue;
      front.push_back(*it);
      rest.erase(it);
      break;
    }
  }
  if (front.empty()) return value;
  std::string out = prefix;
  bool comma = false;
  for (const auto* list : {&front, &rest})
    for (const auto& f : *list) {
      out += (comma ? ", " : "") + f;
      comma = true;
    }
  return tail.empty() ? out : out + " " + tail;
}

// The end of the declaration value that starts at `at`: its ';' or '}', or the end of the text.
std::size_t value_end(const std::string& css, std::size_t at) {
  while (at < css.size() && css[at] != ';' && css[at] != '}') {
    if (css[at] == '"' || css[at] == '\'') {
      std::size_t close = string_end(css, at);
      if (close == std::string::npos) return css.size();
      at = close;
    }
    ++at;
  }
  return at;
}

// Every font stack of a style sheet with the named families first; `changed` counts the stacks
// that changed.
std::string style_with_families_first(const std::string& css, const std::vector<std::string>& first,
                                      int& changed) {
  std::string out;
  int depth = 0;
  std::size_t i = 0;
  auto copy_to = [&](std::size_t end) {
    out += css.substr(i, end - i);
    i = end;
  };
  while (i < css.size()) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      std::size_t end = css.find("*/", i + 2);
      copy_to(end == std::string::npos ? css.size() : end + 2);
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t end = string_end(css, i);
      copy_to(end == std::string::npos ? css.size() : end + 1);
      continue;
    }
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    // A property inside a block starts after a '{', a ';' or white space.
    const bool property_start = depth > 0 && (i == 0 || std::strchr("{; \t\r\n", css[i - 1]));
    std::size_t colon = std::string::npos;
    bool shorthand = false;
    if (property_start) {
      for (const std::string property : {"font-family", "font"}) {
        if (lower(css.substr(i, property.size())) != property) continue;
        std::size_t at = css.find_first_not_of(" \t\r\n", i + property.size());
        if (at != std::string::npos && css[at] == ':') {
          colon = at;
          shorthand = property == "font";
        }
        break;
      }
    }
    if (colon == std::string::npos) {
      copy_to(i + 1);
      continue;
    }
    const std::size_t end = value_end(css, colon + 1);
    const std::string value = css.substr(colon + 1, end - colon - 1);
    const std::string moved = families_first(value, shorthand, first);
    if (moved != value) ++changed;
    copy_to(colon + 1);
    out += moved;
    i = end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || sodium_init() < 0) {
    std::fputs(
        "usage: talvenix-embed OUT.cpp SIGN_IN_DOMAIN [fonts-first=FAMILY,...] [page:/path=FILE] "
        "[icon:SIZE=FILE] [script:FEATURE=FILE]\n",
        stderr);
    return 2;
  }
  const std::string out_path = argv[1];
  const std::string domain = argv[2];

  std::ostringstream out;
  out << "// Generated by talvenix-embed from ui/ and packaging/icons/. Do not edit.\n"
         "#include \"config/app_context.hpp\"\n\nnamespace talvenix::config {\nnamespace {\n\n";
  std::ostringstream table, icons, scripts;
  std::vector<std::string> fonts_first;
  bool fonts_asked = false;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("fonts-first=", 0) != 0) continue;
    fonts_asked = true;
    for (const auto& name : split(arg.substr(12), ','))
      if (!trim(name).empty()) fonts_first.push_back(trim(name));
  }
  int stacks_changed = 0;
  int index = 0;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("fonts-first=", 0) == 0) continue;
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "talvenix-embed: bad argument %s\n", arg.c_str());
      return 2;
    }
    std::string key = arg.substr(0, eq), file = arg.substr(eq + 1), data;
    if (!read_file(file, data)) {
      std::fprintf(stderr, "talvenix-embed: cannot read %s\n", file.c_str());
      return 1;
    }
    std::string name = "data" + std::to_string(index++);
    if (key.rfind("page:", 0) == 0) {
      std::string path = key.substr(5);
      std::string type = media_type(path);
      if (type.rfind("text/", 0) == 0) replace_all(data, "@TALVENIX_SIGN_IN_DOMAIN@", domain);
      if (!fonts_first.empty() && ends_with(path, ".css"))
        data = style_with_families_first(data, fonts_first, stacks_changed);
      std::vector<std::string> digests;
      if (ends_with(path, ".html"))
        for (const auto& script : inline_scripts(data))
          digests.push_back(digest_expression(script));
      std::string packed = compress(data);
      if (packed.empty() && !data.empty()) {
        std::fprintf(stderr, "talvenix-embed: cannot compress %s\n", file.c_str());
        return 1;
      }
      bytes(out, name, packed);
      table << "  files.push_back(PageFile{" << c_string(path) << ", {" << name << ", "
            << packed.size() << "}, " << c_string(type) << ", {";
      for (const auto& d : digests)
        table << c_string(d) << ", ";
      table << "}});\n";
    } else if (key.rfind("icon:", 0) == 0) {
      bytes(out, name, data);
      icons << "  if (size == " << std::stoi(key.substr(5)) << ") return {" << name << ", "
            << data.size() << "};\n";
    } else if (key.rfind("script:", 0) == 0) {
      bytes(out, name, data);
      scripts << "  if (feature == " << c_string(key.substr(7))
              << ") return {reinterpret_cast<const char*>(" << name << "), " << data.size()
              << "};\n";
    } else {
      std::fprintf(stderr, "talvenix-embed: bad argument %s\n", arg.c_str());
      return 2;
    }
  }
  // A style sheet that no longer names the families would quietly undo the platform's order.
  if (fonts_asked && stacks_changed == 0) {
    std::fputs(
        "talvenix-embed: fonts-first: no font stack of the style sheets names any of those "
        "families\n",
        stderr);
    return 1;
  }
  out << "\n}  // namespace\n\nPageFiles embedded_page_files() {\n  PageFiles files;\n"
      << table.str() << "  return files;\n}\n\n"
      << "std::span<const unsigned char> embedded_icon_png([[maybe_unused]] int size) {\n"
      << icons.str() << "  return {};\n}\n\n"
      << "std::string_view embedded_feature_script([[maybe_unused]] std::string_view feature) {\n"
      << scripts.str() << "  return {};\n}\n\n}  // namespace talvenix::config\n";

  // Write only when the text changed, so that an unchanged ui/ rebuilds nothing.
  std::string old;
  if (read_file(out_path, old) && old == out.str()) return 0;
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
