// The shell configuration as data: identity, window, policy, page files, permissions, updater.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <fmt/format.h>
#include <sodium.h>

#include "base/build_settings.hpp"
#include "config/app_context.hpp"
#include "platform/window.hpp"

namespace talvenix::config {
namespace {

// Reads a file under the directory named by TALVENIX_SOURCE_DIR in binary mode, so bytes compare
// exactly with what was embedded; a file that cannot be opened gives an empty string, which is why
// callers assert the result is not empty.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(std::getenv("TALVENIX_SOURCE_DIR")) + "/" + relative,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ConfigTest : public ::testing::Test {
 protected:
  // The context is built once for the whole suite and shared by every TEST_F below, so no test may
  // change it; the result of build_app_context is dereferenced and copied into a heap object that
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() { ctx = new AppContext(*build_app_context(embedded_page_files())); }
  static void TearDownTestSuite() { delete ctx; }
  static AppContext* ctx;
};
AppContext* ConfigTest::ctx = nullptr;

// The display version, the build's version, the user agent and the parsed package version must all
// agree with the version the test was configured with.
TEST_F(ConfigTest, IdentityAndPackageCarryTheOneVersion) {
  EXPECT_EQ(ctx->identity.product_name, "Talvenix");
  EXPECT_EQ(ctx->identity.version, TALVENIX_TEST_VERSION);
  EXPECT_EQ(ctx->identity.version, build::version());
  EXPECT_EQ(build::user_agent(), "Talvenix/" TALVENIX_TEST_VERSION);
  EXPECT_EQ(ctx->identity.identifier, "org.brevinostal.talvenix");
  EXPECT_EQ(ctx->package.name, "Talvenix");
  EXPECT_EQ(ctx->package.short_name, "talvenix");
  const auto& v = ctx->package.version;
  // The parsed numbers are formatted back: for "0.1.8", major 0, minor 1 and patch 8 give "0.1.8"
  // again, which only holds because the next two checks find no pre-release or build metadata.
  EXPECT_EQ(fmt::format("{}.{}.{}", v.major, v.minor, v.patch), TALVENIX_TEST_VERSION);
  EXPECT_TRUE(ctx->package.version.pre_release.empty());
  EXPECT_TRUE(ctx->package.version.build_metadata.empty());
}

TEST_F(ConfigTest, OneWindowWithTheProgramsGeometry) {
  ASSERT_EQ(ctx->windows.size(), 1u);
  const WindowConfig& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Talvenix");
  EXPECT_EQ(w.width, 1240);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 380);
  EXPECT_EQ(w.min_height, 480);
  // All three flags must be set; a single false fails the one combined check.
  EXPECT_TRUE(w.resizable && w.decorations && w.focus);
}

TEST_F(ConfigTest, PolicyHasThreeDirectivesInOrder) {
  // Compared as one string, so both the directives and their order are fixed;
  // content_security_policy_for later inserts script digests into the first directive.
  EXPECT_EQ(ctx->policy.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'");
}

// The font stack of the first "font: SIZE/LINE ..." declaration in a style sheet, without its size.
std::string font_stack(const std::string& css, const std::string& size) {
  // The trailing space keeps "14px/1.6" from matching a longer size such as "14px/1.65"; for "body
  // { font: 14px/1.6 a, b; }" the result is "a, b".
  const std::string start = "font: " + size + " ";
  auto at = css.find(start);
  // An empty result means no such declaration, which as_built treats as nothing to rewrite.
  if (at == std::string::npos) return {};
  at += start.size();
  // With no ';' after the declaration, find returns npos and substr takes the rest of the sheet.
  return css.substr(at, css.find(';', at) - at);
}

constexpr const char* kLinuxFamilies =
    R"("Noto Sans CJK KR", "Noto Sans KR", "NanumGothic", "UnDotum")";
constexpr const char* kOtherFamilies =
    R"(-apple-system, BlinkMacSystemFont, "Apple SD Gothic Neo", "Malgun Gothic")";

// What the build makes of a ui/ style sheet: on Linux the Linux Korean families lead each font
// stack (the sign-in card's with "Pretendard" before them), then the other platforms' families in
// their own order; elsewhere the sheet as it is.
std::string as_built(std::string css) {
#if defined(__linux__)
  // The 14px/1.6 stack is the main sheet's and the 15px/1.6 stack is the sign-in card's, which
  // keeps "Pretendard" ahead of the Linux families.
  for (const auto& [size, linux_stack] :
       {std::pair{std::string("14px/1.6"), std::string(kLinuxFamilies)},
        std::pair{std::string("15px/1.6"), "\"Pretendard\", " + std::string(kLinuxFamilies)}}) {
    const std::string stack = font_stack(css, size);
    // A sheet without a declaration of this size is left as it is for that size.
    if (stack.empty()) continue;
    const std::string built = linux_stack + ", " + kOtherFamilies + ", sans-serif";
    // Only the first occurrence of the old stack text is replaced, matching font_stack, which
    // reads only the first declaration.
    css.replace(css.find(stack), stack.size(), built);
  }
#endif
  // Off Linux the sheet is returned unchanged, so the expected file is the source itself.
  return css;
}

TEST_F(ConfigTest, StyleSheetsKeepTheOtherPlatformsOrderAndLinuxPutsItsFamiliesFirst) {
  // The sources, which other platforms embed as they are.
  const std::string style = read_source_file("ui/style.css");
  const std::string card = read_source_file("ui/bn-login.css");
  const std::string others = kOtherFamilies;
  // In the source the other platforms' families come first and the Linux ones after them, before
  // the generic sans-serif.
  EXPECT_EQ(font_stack(style, "14px/1.6"), others + ", " + kLinuxFamilies + ", sans-serif");
  // The card's source puts "Pretendard" between "Apple SD Gothic Neo" and "Malgun Gothic", unlike
  // its Linux build, which moves it to the very front.
  EXPECT_EQ(
      font_stack(card, "15px/1.6"),
      R"(-apple-system, BlinkMacSystemFont, "Apple SD Gothic Neo", "Pretendard", "Malgun Gothic", )" +
          std::string(kLinuxFamilies) + ", sans-serif");
  // What this build serves.
  auto served = [](const std::string& path) {
    // A missing file and a failed decompression both give an empty string, so either shows up as a
    // mismatch rather than a crash.
    const PageFile* file = find_page_file(ctx->page_files, path);
    if (!file) return std::string();
    auto content = decompress(*file);
    return content ? *content : std::string();
  };
#if defined(__linux__)
  // On Linux the build moves the Linux families ahead of the other platforms' families.
  EXPECT_EQ(font_stack(served("/style.css"), "14px/1.6"),
            std::string(kLinuxFamilies) + ", " + others + ", sans-serif");
  EXPECT_EQ(font_stack(served("/bn-login.css"), "15px/1.6"),
            "\"Pretendard\", " + std::string(kLinuxFamilies) + ", " + others + ", sans-serif");
#else
  // Elsewhere the served sheets must be byte-identical to the sources.
  EXPECT_EQ(served("/style.css"), style);
  EXPECT_EQ(served("/bn-login.css"), card);
#endif
}

// Each embedded file must decompress to its source after the same changes the build makes: the
// sign-in domain in the page and the Linux font order in style sheets.
TEST_F(ConfigTest, PageFilesAreTheFiveOfUiCompressed) {
  const std::vector<std::string> names = {"index.html", "app.js", "style.css", "bn-login.css",
                                          "brevinostal.png"};
  ASSERT_EQ(ctx->page_files.size(), names.size());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const PageFile* file = find_page_file(ctx->page_files, "/" + name);
    ASSERT_NE(file, nullptr);
    std::string source = read_source_file("ui/" + name);
    ASSERT_FALSE(source.empty());
    if (name == "index.html") {
      const std::string placeholder = "@TALVENIX_SIGN_IN_DOMAIN@";
      // Every occurrence of the placeholder is replaced by the build's sign-in domain, as the
      // served page carries the real domain.
      for (auto at = source.find(placeholder); at != std::string::npos;
           at = source.find(placeholder))
        source.replace(at, placeholder.size(), build::sign_in_domain());
    }
    if (name.ends_with(".css")) source = as_built(source);
    auto content = decompress(*file);
    ASSERT_TRUE(content) << content.error().full();
    EXPECT_EQ(*content, source);
    // The PNG is left out of the size check because PNG data is already compressed and need not
    // shrink.
    if (name != "brevinostal.png") {
      // The stored Brotli bytes must be smaller than the text they decompress to.
      EXPECT_LT(file->brotli.size(), source.size());
    }
  }
  EXPECT_EQ(find_page_file(ctx->page_files, "/index.html")->media_type, "text/html; charset=utf-8");
  EXPECT_EQ(find_page_file(ctx->page_files, "/brevinostal.png")->media_type, "image/png");
}

TEST_F(ConfigTest, PathsOutsideTheTableAreNotFound) {
  // Lookup is exact and case sensitive: no root, no relative path, no trailing slash, no "..", no
  // directory prefix, no query string and no name outside the five files.
  for (const char* path : {"/", "", "index.html", "/INDEX.HTML", "/index.html/", "/../ui/app.js",
                           "/ui/app.js", "/app.js?x", "/favicon.ico"})
    EXPECT_EQ(find_page_file(ctx->page_files, path), nullptr) << path;
}

TEST_F(ConfigTest, DamagedCompressedFileIsAnErrorNotGarbage) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  // The fields are path, compressed bytes, media type and script digests; the bytes are not a
  // valid Brotli stream, so decompress must report failure.
  PageFile file{"/x.js", junk, "text/javascript", {}};
  EXPECT_FALSE(decompress(file));
}

SecurityPolicy ctx_policy() {
  // A context built from no page files, used only for its policy by the test that has no fixture.
  return build_app_context({})->policy;
}

// The CSP source expression of a script's SHA-256, computed here rather than by the generator.
std::string digest_of(const std::string& script) {
  // SHA-256 gives 32 bytes, whose padded standard base64 form is 44 characters ending in one '=',
  // the shape the generator test searches for.
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The encoded-length macro includes room for the terminating NUL that sodium_bin2base64 writes.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The text of each <script> element without a src attribute, in order.
std::vector<std::string> inline_scripts_of(const std::string& html) {
  std::vector<std::string> scripts;
  // Group 1 holds the attributes, which must begin with whitespace, and group 2 the body up to the
  // first closing tag, matched lazily and case-insensitively; a body with a literal closing tag in
  // it would be cut short.
  const std::regex element(R"(<script(\s[^>]*)?>([\s\S]*?)</script\s*>)", std::regex::icase);
  for (std::sregex_iterator it(html.begin(), html.end(), element), end; it != end; ++it)
    if (!std::regex_search((*it)[1].str(), std::regex(R"(\ssrc\s*=)", std::regex::icase)))
      scripts.push_back((*it)[2].str());
  return scripts;
}

TEST_F(ConfigTest, IndexPolicyCarriesTheInlineScriptDigests) {
  // sodium_init returns a negative value only on failure, and hashing needs it first.
  ASSERT_EQ(sodium_init() < 0, false);
  const PageFile* index = find_page_file(ctx->page_files, "/index.html");
  ASSERT_NE(index, nullptr);
  auto page = decompress(*index);
  ASSERT_TRUE(page) << page.error().full();
  // Exactly the page's inline scripts are recorded, in order, and the policy it is served with
  // allows exactly those.
  std::vector<std::string> expected;
  // The digests are computed here from the served page, independently of the generator, and must
  // match what it recorded, in order.
  for (const auto& script : inline_scripts_of(*page))
    expected.push_back(digest_of(script));
  EXPECT_EQ(index->script_digests, expected);
  // Each digest is appended to default-src after 'self', separated by single spaces, and the other
  // two directives follow unchanged.
  std::string sources = "default-src 'self'";
  for (const auto& d : expected)
    sources += " " + d;
  EXPECT_EQ(content_security_policy_for(ctx->policy, *index),
            sources + "; style-src 'self' 'unsafe-inline'; connect-src 'none'");
  // The other files carry none, and are served with the bare policy.
  for (const auto& file : ctx->page_files) {
    if (file.path == "/index.html") continue;
    EXPECT_TRUE(file.script_digests.empty()) << file.path;
    // A file without digests is served with exactly the bare policy string.
    EXPECT_EQ(content_security_policy_for(ctx->policy, file), ctx->policy.content_security_policy);
  }
}

// Of the six script elements, the plain, the upper-case module, the data-attributed and the empty
// one are inline; the two with src, one with a tab before the attribute, are not, so four digests
// are expected.
TEST(PageEmbedding, TheGeneratorRecordsEachInlineScriptOfAPage) {
  // A page with inline scripts of several shapes, run through the real build-time generator.
  const std::string html =
      "<!doctype html><html><head><script>window.a = 1;</script>\n"
      "<SCRIPT type=\"module\">\n  import x from './x.js';\n</SCRIPT>"
      "<script src=\"app.js\"></script><script\tsrc='b.js'></script>"
      "<script data-x=\"1\">const s = \"</scr\" + \"ipt>\";</script>"
      "<script></script></head><body>@TALVENIX_SIGN_IN_DOMAIN@</body></html>";
  const std::string dir = std::string(std::getenv("TALVENIX_BINARY_DIR")) + "/config-test-embed";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir + "/page.html", std::ios::binary) << html; }
  // The generator is named by TALVENIX_EMBED and is passed the output file, a domain and one
  // page:PATH=FILE argument per page.
  const std::string command = std::string(std::getenv("TALVENIX_EMBED")) + " " + dir +
                              "/out.cpp example.org page:/page.html=" + dir + "/page.html";
  // std::system returns 0 only when the command succeeded.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir + "/out.cpp");
  const std::string generated{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> recorded;
  // Matches a quoted SHA-256 source expression: 43 base64 characters and one '=' of padding.
  const std::regex expression(R"('sha256-[A-Za-z0-9+/]{43}=')");
  for (std::sregex_iterator it(generated.begin(), generated.end(), expression), end; it != end;
       ++it)
    recorded.push_back(it->str());
  ASSERT_EQ(sodium_init() < 0, false);
  // The order must follow the page, and the empty script still gets a digest; on failure the tail
  // of the generated source from its last entry is printed.
  EXPECT_EQ(recorded, (std::vector<std::string>{
                          digest_of("window.a = 1;"), digest_of("\n  import x from './x.js';\n"),
                          digest_of("const s = \"</scr\" + \"ipt>\";"), digest_of("")}))
      << generated.substr(generated.rfind("PageFile{"));
  // The policy carries each of them in default-src, which stands in for script-src.
  PageFile page{"/page.html", {}, "text/html; charset=utf-8", recorded};
  // All four digests go into default-src, in recording order.
  EXPECT_EQ(content_security_policy_for(ctx_policy(), page),
            "default-src 'self' " + recorded[0] + " " + recorded[1] + " " + recorded[2] + " " +
                recorded[3] + "; style-src 'self' 'unsafe-inline'; connect-src 'none'");
}

// Runs the build-time generator on files in a fresh folder; its exit status and output.
struct Generated {
  // Stays -1 until the generator has run.
  int status = -1;
  std::string text;
  // A page file's content, decompressed from the generated source.
  std::string page(const std::string& path) const {
    std::smatch entry;
    // Finds the entry for the path and takes the name of its byte array; the length that follows
    // is not used.
    if (!std::regex_search(text, entry,
                           std::regex("PageFile\\{\"" + path + "\", \\{(data[0-9]+), ([0-9]+)\\}")))
      return "(not embedded)";
    std::smatch array;
    const std::string name = entry[1];
    // The array's initializer is read as decimal numbers, one byte each, and decompressed.
    if (!std::regex_search(text, array, std::regex(name + R"(\[\] = \{([^}]*)\})")))
      return "(no data)";
    std::vector<unsigned char> bytes;
    const std::string numbers = array[1];
    const std::regex number("[0-9]+");
    for (std::sregex_iterator it(numbers.begin(), numbers.end(), number), end; it != end; ++it)
      bytes.push_back(static_cast<unsigned char>(std::stoi(it->str())));
    auto content = decompress(PageFile{path, bytes, "text/css", {}});
    // Distinct marker strings show which step failed when the result is compared.
    return content ? *content : "(damaged)";
  }
};

Generated generate(const std::string& folder,
                   const std::vector<std::pair<std::string, std::string>>& files,
                   const std::string& extra_args) {
  const std::string dir = std::string(std::getenv("TALVENIX_BINARY_DIR")) + "/" + folder;
  // The folder is emptied first so a failed run cannot leave an earlier out.cpp to be read.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string command =
      std::string(std::getenv("TALVENIX_EMBED")) + " " + dir + "/out.cpp example.org " + extra_args;
  for (const auto& [name, text] : files) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    // Each file is written under its own name and passed as a page at "/" plus that name.
    command += " page:/" + name + "=" + dir + "/" + name;
  }
  // The generator's error output goes to a file in the folder instead of the test log.
  command += " 2>" + dir + "/stderr.txt";
  Generated g;
  // The raw status from std::system is kept; tests only compare it with 0.
  g.status = std::system(command.c_str());
  std::ifstream in(dir + "/out.cpp");
  g.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return g;
}

// Families from the list move to the front of each font or font-family value in the list's order,
// whether quoted or not and in any case, while the others keep their order; comments, strings,
// font: inherit and non-font properties are untouched.
TEST(PageEmbedding, FontsFirstPutsTheNamedFamiliesAtTheFrontOfEveryStack) {
  const std::string css =
      "/* font: a, NanumGothic; */\n"
      "body { font: 14px/1.6 -apple-system, \"Malgun Gothic\", \"NanumGothic\", sans-serif; }\n"
      ".a{font-family:Arial,nanumgothic,'Noto Sans KR' !important}\n"
      ".b { font: italic bold 12px Serif, \"Noto Sans KR\"; font-size: 3px }\n"
      ".c { font: inherit; font-family: Georgia, serif; content: \"font: x, NanumGothic\"; }\n"
      "@media (min-width: 1px) { .d { FONT-FAMILY: x, UnDotum } }\n";
  const std::string html = "<p style=\"font-family: x, NanumGothic\">font: y, UnDotum;</p>";
  // Quoted so that family names with spaces reach the generator as one argument.
  const std::string first = "\"fonts-first=Pretendard,Noto Sans KR,NanumGothic,UnDotum\"";
  Generated g = generate("config-test-fonts", {{"a.css", css}, {"a.html", html}}, first);
  ASSERT_EQ(g.status, 0);
  EXPECT_EQ(
      g.page("/a.css"),
      "/* font: a, NanumGothic; */\n"
      "body { font: 14px/1.6 \"NanumGothic\", -apple-system, \"Malgun Gothic\", sans-serif; }\n"
      ".a{font-family:'Noto Sans KR', nanumgothic, Arial !important}\n"
      ".b { font: italic bold 12px \"Noto Sans KR\", Serif; font-size: 3px }\n"
      ".c { font: inherit; font-family: Georgia, serif; content: \"font: x, NanumGothic\"; }\n"
      "@media (min-width: 1px) { .d { FONT-FAMILY: UnDotum, x} }\n");
  // Only style sheets are rewritten.
  EXPECT_EQ(g.page("/a.html"), html);
  // Without the argument the sheet is embedded as it is.
  EXPECT_EQ(generate("config-test-fonts", {{"a.css", css}}, "").page("/a.css"), css);
  // Sheets that name none of the families stop the build rather than keep the slow order.
  Generated none = generate("config-test-fonts", {{"a.css", ".c { font: 12px Georgia, serif; }"}},
                            "fonts-first=NanumGothic");
  // A sheet naming none of the families makes the generator fail, and since the folder was
  // emptied, no output exists.
  EXPECT_NE(none.status, 0);
  EXPECT_TRUE(none.text.empty());
}

TEST_F(ConfigTest, WindowIcon) {
  // The configuration carries the PNG; the window engine turns it into pixels.
  auto icon = platform::decode_icon_png(ctx->default_window_icon_png);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  // 32 by 32 pixels at 4 bytes each, 4096 bytes of RGBA.
  EXPECT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  // The PNG signature followed by a single byte and no chunks must be refused.
  const unsigned char junk[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0x00};
  EXPECT_FALSE(platform::decode_icon_png(junk));
  EXPECT_FALSE(platform::decode_icon_png({}));
  EXPECT_FALSE(embedded_icon_png(128).empty());
  // Only some sizes are embedded: 128 is, 48 is not.
  EXPECT_TRUE(embedded_icon_png(48).empty());
}

// The whole section as text: its three members in their order, and nothing else (no switch that
// would let the updater take plain http or a certificate it cannot verify).
TEST_F(ConfigTest, UpdaterSectionJson) {
  // The compact JSON is compared whole, so member order and the absence of any other member are
  // both checked.
  EXPECT_EQ(json::compact(ctx->features),
            "{\"updater\":{\"endpoints\":[\"" + build::backend_base_url() +
                "/update/latest.json\"],\"pubkey\":\"" + std::string(build::updater_public_key()) +
                "\",\"windows\":{\"installMode\":\"passive\"}}}");
  // The public key is exactly 152 characters long.
  EXPECT_EQ(build::updater_public_key().size(), 152u);
}

TEST_F(ConfigTest, FeatureScriptsInOrder) {
  std::vector<std::string> features;
  for (const auto& s : ctx->scripts)
    features.push_back(s.feature);
  // The scripts come in this fixed order, with core first.
  EXPECT_EQ(features, (std::vector<std::string>{"core", "opener", "process", "updater"}));
  // The first script is the one that carries getVersion.
  EXPECT_NE(ctx->scripts[0].source.find("getVersion"), std::string::npos);
}

TEST_F(ConfigTest, FeatureScriptsAreTheBridgeFilesAsTheyAre) {
  for (const auto& script : ctx->scripts) {
    SCOPED_TRACE(script.feature);
    // Each script must be its bridge file verbatim, with no build change.
    const std::string source = read_source_file("ui/bridge/" + script.feature + ".js");
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(script.source, source);
  }
  // The bridge is injected, not served: the page cannot load it as a file of its own.
  for (const auto& file : ctx->page_files)
    EXPECT_FALSE(file.path.starts_with("/bridge")) << file.path;
}

// ---- permissions ---------------------------------------------------------------------------

TEST_F(ConfigTest, GrantResolvesToTheDefaultSetsForMainOnly) {
  std::vector<std::string> permitted;
  // Every permitted entry is for the main window and local pages only.
  for (const auto& p : ctx->permissions.permitted) {
    EXPECT_EQ(p.window, "main");
    EXPECT_TRUE(p.local_only);
    permitted.push_back(p.feature + "|" + p.command);
  }
  // Fourteen feature|command pairs, in the order the default sets resolve to.
  EXPECT_EQ(permitted,
            (std::vector<std::string>{"app|version", "app|name", "app|identifier", "event|listen",
                                      "event|unlisten", "event|emit", "opener|open_url",
                                      "opener|reveal_item_in_dir", "process|exit",
                                      "process|restart", "updater|check", "updater|download",
                                      "updater|install", "updater|download_and_install"}));
  EXPECT_EQ(ctx->permissions.grant_window, "main");
  EXPECT_EQ(ctx->permissions.granted_sets,
            (std::vector<std::string>{"core:default", "opener:default", "process:default",
                                      "updater:default"}));
}

TEST_F(ConfigTest, EveryCommandHasAnAllowAndADenyPermission) {
  for (const auto& m : ctx->permissions.manifests) {
    for (const auto& c : m.commands) {
      std::string kebab = c;
      // For feature "opener" and command "open_url" the expected identifiers are
      // "opener:allow-open-url" and "opener:deny-open-url".
      std::replace(kebab.begin(), kebab.end(), '_', '-');
      auto has = [&](const std::string& id) {
        return std::any_of(m.permissions.begin(), m.permissions.end(),
                           [&](const Permission& p) { return p.identifier == id; });
      };
      EXPECT_TRUE(has(m.feature + ":allow-" + kebab)) << c;
      EXPECT_TRUE(has(m.feature + ":deny-" + kebab)) << c;
    }
  }
}

TEST_F(ConfigTest, PermissionLookup) {
  struct Case {
    const char* window;
    bool local;
    const char* feature;
    const char* command;
    bool permitted;
  } cases[] = {
      {"main", true, "app", "version", true},
      {"main", true, "event", "listen", true},
      {"main", true, "process", "restart", true},
      {"main", true, "opener", "open_url", true},
      {"main", true, "opener", "open_path", false},  // in the catalogue, not granted
      {"main", true, "window", "close", false},      // not offered at all
      {"main", true, "window", "set_title", false},
      {"main", true, "app", "Version", false},    // exact names only
      {"main", false, "app", "version", false},   // remote pages get nothing
      {"second", true, "app", "version", false},  // another window gets nothing
      {"main2", true, "event", "listen", false},
      {"main", true, "status", "", false},  // program commands are not in the tables
  };
  // A command is permitted only when window, locality, feature and command all match a permitted
  // entry exactly.
  for (const auto& c : cases)
    EXPECT_EQ(is_permitted(ctx->permissions, c.window, c.local, c.feature, c.command), c.permitted)
        << c.window << " " << c.local << " " << c.feature << "|" << c.command;
}

TEST_F(ConfigTest, OpenerUrlScope) {
  EXPECT_EQ(ctx->permissions.opener_url_scope,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  for (const char* url : {"https://example.com/a?b", "http://127.0.0.1:8/", "mailto:a@b.c",
                          "tel:+821012345678", "https://"})
    EXPECT_TRUE(url_in_opener_scope(ctx->permissions, url)) << url;
  // An upper-case scheme and a leading space are refused, so matching is case sensitive and starts
  // at the first character.
  for (const char* url : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "ftp://x/",
                          "HTTPS://x", " https://x", "smb://host/share", ""})
    EXPECT_FALSE(url_in_opener_scope(ctx->permissions, url)) << url;
}

TEST(PackageInfo, AVersionThatDoesNotParseStopsTheBuild) {
  Identity identity{.product_name = "Talvenix", .version = "0.1.8", .identifier = ""};
  // A valid version gives package info whose name is the product name; "0.1.8" has minor 1.
  auto package = build_package_info(identity);
  ASSERT_TRUE(package) << package.error().full();
  EXPECT_EQ(package->name, "Talvenix");
  EXPECT_EQ(package->version.minor, 1u);
  // Two parts, a leading 'v', an empty string and an empty pre-release after '-' are each refused
  // with a message that ends with the rejected text.
  for (const char* bad : {"0.1", "v0.1.8", "", "0.1.8-"}) {
    identity.version = bad;
    auto refused = build_package_info(identity);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().full(),
              std::string("the version of the build is not a semantic version: ") + bad);
  }
}

}  // namespace
}  // namespace talvenix::config
