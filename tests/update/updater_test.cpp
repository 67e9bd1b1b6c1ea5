// The updater's own pieces: versions, the minisign check against signatures made by minisign
// itself, and the atomic install over a copy of an executable.
#include "update/updater.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "base/build_settings.hpp"
#include "platform/self_update.hpp"
#include "support/signing.hpp"
#include "support/test_backend.hpp"

namespace talvenix::updater {
namespace {

using test::SigningKey;
using test::TempDir;

TEST(Versions, PrecedenceFollowsSemanticVersioning) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Each pair in increasing order, the chain of the Semantic Versioning text included.
  const Case cases[] = {
      {"0.1.8", "0.1.9"},
      {"0.1.8", "0.2.0"},
      {"0.1.8", "1.0.0"},
      {"0.1.9", "0.1.10"},  // numbers, not texts
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.1.8", "0.1.9-rc.1"},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.lower);
    auto b = parse_version(c.higher);
    // ASSERT ends the test before the dereferences below when either text fails to parse.
    ASSERT_TRUE(a && b) << c.lower << " " << c.higher;
    EXPECT_LT(compare_versions(*a, *b), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(compare_versions(*b, *a), 0) << c.higher << " > " << c.lower;
  }
  // Build metadata does not count.
  EXPECT_EQ(compare_versions(*parse_version("0.1.8+linux.7"), *parse_version("0.1.8")), 0);
}

// Refused forms: two or four numeric parts, a leading v, leading zeros in a numeric part or a
// numeric pre-release identifier, an empty identifier (a trailing "-" or "+", or "a..b"), a sign,
// trailing text, and a major one past the largest 64-bit unsigned value.
TEST(Versions, MalformedTextsAreRefused) {
  for (const char* text :
       {"", "0.1", "0.1.8.1", "v0.1.8", "01.1.8", "0.1.08", "0.1.8-", "0.1.8-01", "0.1.8+",
        "0.1.8-a..b", "0.1.-8", "0.1.8 ", "0.1.8.", "0.1.x", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  // The largest 64-bit unsigned value still parses, so the overflow check is exact.
  EXPECT_TRUE(parse_version("18446744073709551615.0.0"));
}

// Hyphens inside an identifier, as in "x-y", are part of the identifier and are not separators.
TEST(Versions, ThePartsAreKept) {
  for (const char* text : {"0.1.8", "10.20.30", "1.0.0-alpha", "1.0.0-x-y.7"})
    EXPECT_TRUE(parse_version(text)) << text;
  // The "-" starts the pre-release and the "+" starts the build metadata, and neither keeps its
  // leading sign.
  auto v = parse_version("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build_metadata, "build.5");
  auto release = parse_version("0.1.8");
  EXPECT_TRUE(release->pre_release.empty() && release->build_metadata.empty());
}

// The built-in key is the same text that Setup below passes as a Config pubkey.
TEST(PublicKey, TheBuiltInKeyParsesWithItsKeyId) {
  auto key = parse_public_key(build::updater_public_key());
  ASSERT_TRUE(key) << key.error().full();
  EXPECT_EQ(key_id_text(key->key_id), "91659D0D3E5B17EB");  // the id named in its comment line
  // The second text is valid base64 around a key file, but its key line is far too short to hold a
  // key.
  EXPECT_FALSE(parse_public_key("not base64!"));
  EXPECT_FALSE(parse_public_key(test::base64("untrusted comment: x\nAAAA\n")));
}

// Two independent keys in a fresh folder: keys made by signer are the trusted ones, and other
// stands for any foreign key. The members are built in declaration order, and both keys need dir,
// so dir must stay first.
class Signatures : public ::testing::Test {
 protected:
  TempDir dir;
  SigningKey signer{dir / "signer"};
  SigningKey other{dir / "other"};
  // Parses again on each call and dereferences without a check, relying on signer's key always
  // parsing.
  PublicKey key() const { return *parse_public_key(signer.pubkey()); }
};

TEST_F(Signatures, PrehashedAndLegacySignaturesVerify) {
  // The literal is split because "\x7fELF" would read as one hex escape that swallows the E.
  const std::string data =
      "\x7f"
      "ELF new program";
  for (bool legacy : {false, true}) {
    // The signature text's first line is the untrusted comment, so the offset after the first
    // newline is where the base64 signature line starts.
    auto sig = signer.sign(data, legacy);
    // The base64 of "Ed" begins "RW", that of "ED" begins "RU".
    EXPECT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy ? "RW" : "RU");
    auto ok = verify_signature(key(), sig, data);
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error().full();
  }
}

// Every change to the data, the trusted comment, the key or the framing must be refused, each with
// its own message where one is checked.
TEST_F(Signatures, EveryTamperingIsRefused) {
  const std::string data = "package bytes";
  const std::string sig = signer.sign(data);
  // Gives the start and the length (without the newline) of zero-based line n of sig. For example,
  // line(2) is the trusted comment and line(3).first is where the global signature starts.
  auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i)
      start = sig.find('\n', start) + 1;
    return std::pair{start, sig.find('\n', start) - start};
  };

  // Only the data changed, so the signature over the data fails.
  EXPECT_EQ(verify_signature(key(), sig, data + "x").error().outer(),
            "signature verification failed");

  // The data signature still holds, but the global signature over the trusted comment no longer
  // matches the swapped text.
  auto [tc_start, tc_len] = line(2);
  std::string other_comment = sig;
  other_comment.replace(tc_start, tc_len, "trusted comment: timestamp:2 file:evil");
  EXPECT_EQ(verify_signature(key(), other_comment, data).error().outer(),
            "trusted comment signature verification failed");

  // A foreign key's signature is told apart by its own message, not by a plain verification
  // failure.
  auto foreign = verify_signature(key(), other.sign(data), data);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().outer().starts_with("the package was signed with another key"))
      << foreign.error().outer();

  // Framings cut short: empty, the untrusted comment alone, everything but the global signature,
  // and everything but the first line.
  for (const std::string& broken : {std::string(), std::string("untrusted comment: x\n"),
                                    sig.substr(0, line(3).first), sig.substr(line(1).first)})
    EXPECT_FALSE(verify_signature(key(), broken, data));
}

// The executable is a plain file with mode 0750, so the test can check that the mode is carried
// over to the replacement.
TEST_F(Signatures, InstallReplacesTheExecutableOnlyWithAVerifiedPackage) {
  auto exe = dir / "bin" / "talvenix";
  std::filesystem::create_directories(exe.parent_path());
  test::spit(exe, "old program");
  ::chmod(exe.c_str(), 0750);
  // The endpoint is never contacted here, because install works only on the bytes it is given.
  auto updater = Updater::create(Config{.endpoint = "https://127.0.0.1/update/latest.json",
                                        .pubkey = signer.pubkey(),
                                        .executable = exe});
  ASSERT_TRUE(updater) << updater.error().full();

  const std::string package = "new program";
  Update update{
      .version = "0.1.9", .url = "https://127.0.0.1/p", .signature = signer.sign(package)};
  // A copy of the good update whose signature comes from the foreign key. The next line keeps the
  // good signature but changes the bytes.
  auto bad = update;
  bad.signature = other.sign(package);
  EXPECT_FALSE(updater->install(bad, package));
  EXPECT_FALSE(updater->install(update, package + "!"));
  // Both refusals left the old contents in place.
  EXPECT_EQ(test::slurp(exe), "old program");

  ASSERT_TRUE(updater->install(update, package));
  EXPECT_EQ(test::slurp(exe), package);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask keeps the permission bits together with the setuid, setgid and sticky bits, so all of
  // them must match 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Nothing left beside it.
  int entries = 0;
  // A single entry means the replacement was made in place, with no temporary file or backup left
  // in the folder.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(exe.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(Signatures, AFailedInstallLeavesTheProgramAndNoTemporaryFile) {
  // A directory where the executable should be: the rename over it fails.
  auto exe = dir / "bin" / "talvenix";
  // The non-empty directory inside makes renaming a file over this path fail.
  std::filesystem::create_directories(exe / "inside");
  auto updater = Updater::create(
      Config{.endpoint = "https://h/u", .pubkey = signer.pubkey(), .executable = exe});
  ASSERT_TRUE(updater);
  Update update{.version = "0.1.9", .url = "https://h/p", .signature = signer.sign("new")};
  auto r = updater->install(update, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().outer().starts_with("cannot replace ")) << r.error().outer();
  // The directory and its contents survive the failed replace.
  EXPECT_TRUE(std::filesystem::is_directory(exe / "inside"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(exe.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

// Creating an updater checks the configuration without sending any request, so even the
// unreachable port 1 address is accepted once plain http is allowed.
TEST(Setup, EndpointSchemeAndKeyAreChecked) {
  auto key = std::string(build::updater_public_key());
  EXPECT_TRUE(Updater::create(Config{.endpoint = "https://x/u", .pubkey = key}));
  auto http = Updater::create(Config{.endpoint = "http://127.0.0.1:1/u", .pubkey = key});
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().outer(), "the update endpoint must be an https URL: http://127.0.0.1:1/u");
  EXPECT_TRUE(Updater::create(
      Config{.endpoint = "http://127.0.0.1:1/u", .pubkey = key, .allow_plain_http = true}));
  // A pubkey that does not parse makes create fail.
  EXPECT_FALSE(Updater::create(Config{.endpoint = "https://x/u", .pubkey = "AAAA"}));
}

// The manifest and the package over real HTTP from the test backend.
class OverHttp : public Signatures {
 protected:
  // Members are built after the Signatures base, so dir already exists when exe is formed from it.
  test::TestBackend backend;
  std::filesystem::path exe = dir / "talvenix";
  const std::string package =
      "\x7f"
      "ELF 0.1.9";

  // Each test starts with "old" as the executable's contents, which is what tests check for when
  // nothing may be written.
  void SetUp() override { test::spit(exe, "old"); }

  // Plain http is allowed by default because the test backend serves http.
  Config config(bool allow_http = true) const {
    return Config{.endpoint = backend.base_url() + "/update/latest.json",
                  .pubkey = signer.pubkey(),
                  .allow_plain_http = allow_http,
                  .executable = exe,
                  .user_agent = "Talvenix/0.1.8"};
  }
  // Offers version on the backend with the fixture's package and the given signature. Tests then
  // fetch the package from /pkg/talvenix.
  void offer(const std::string& version, const std::string& signature) {
    test::offer_update(backend, version, package, signature);
  }
};

// The full path in order: check returns an optional Update, download fetches and verifies the
// bytes, and install writes them.
TEST_F(OverHttp, ANewerVersionIsFoundDownloadedVerifiedAndInstalled) {
  offer("0.1.9", signer.sign(package));
  auto up = Updater::create(config());
  ASSERT_TRUE(up) << up.error().full();
  auto found = up->check("0.1.8");
  ASSERT_TRUE(found) << found.error().full();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.1.9");
  // Non-ASCII release notes must come through the manifest unchanged.
  EXPECT_EQ((*found)->notes, "시험 판");

  auto bytes = up->download(**found);
  ASSERT_TRUE(bytes) << bytes.error().full();
  EXPECT_EQ(*bytes, package);
  ASSERT_TRUE(up->install(**found, *bytes));
  EXPECT_EQ(test::slurp(exe), package);

  // at(0) throws when no request reached the path, which fails the test.
  auto manifest_request = backend.requests("/update/latest.json").at(0);
  auto download_request = backend.requests("/pkg/talvenix").at(0);
  EXPECT_EQ(manifest_request.header("User-Agent"), "Talvenix/0.1.8");
  EXPECT_EQ(download_request.header("Accept"), "application/octet-stream");
  EXPECT_EQ(download_request.header("User-Agent"), "Talvenix/0.1.8");
}

// The manifest redirect uses a relative Location and the package redirect an absolute one. Both
// must land and keep the updater's headers.
TEST_F(OverHttp, RedirectsAreFollowedWithTheUpdatersOwnHeaders) {
  backend.script("/update/latest.json",
                 {test::Reply(302).with_header("Location", "/update/moved.json")});
  backend.script("/update/moved.json",
                 {test::Reply(200, test::manifest("0.1.9", backend.base_url() + "/pkg/old",
                                                  signer.sign(package)))});
  backend.script("/pkg/old",
                 {test::Reply(301).with_header("Location", backend.base_url() + "/pkg/talvenix")});
  backend.script("/pkg/talvenix", {test::Reply(200, package, "application/octet-stream")});
  // A user agent different from config()'s shows that this value, not the default, is what gets
  // sent.
  auto settings = config();
  settings.user_agent = "Talvenix-test/2";
  auto up = Updater::create(settings);
  auto found = up->check("0.1.8");
  ASSERT_TRUE(found) << found.error().full();
  ASSERT_TRUE(found->has_value());
  auto bytes = up->download(**found);
  ASSERT_TRUE(bytes) << bytes.error().full();
  EXPECT_EQ(*bytes, package);

  auto manifest_request = backend.requests("/update/moved.json").at(0);
  auto download_request = backend.requests("/pkg/talvenix").at(0);
  // A count of one means the headers were not added again on the redirected request.
  EXPECT_EQ(manifest_request.header_count("Accept"), 1u);
  EXPECT_EQ(manifest_request.header("Accept"), "application/json");
  EXPECT_EQ(download_request.header_count("Accept"), 1u);
  EXPECT_EQ(download_request.header_count("User-Agent"), 1u);
  EXPECT_EQ(download_request.header("User-Agent"), "Talvenix-test/2");
}

// The offered versions are equal to or below the running 0.1.8, and 0.1.8-rc.1 is below it. Each
// answer is a successful check with no update.
TEST_F(OverHttp, TheSameOrAnOlderVersionIsNoUpdate) {
  auto up = Updater::create(config());
  for (const char* version : {"0.1.8", "0.1.7", "0.1.8-rc.1", "0.0.99"}) {
    offer(version, signer.sign(package));
    auto found = up->check("0.1.8");
    ASSERT_TRUE(found) << version << ": " << found.error().full();
    EXPECT_FALSE(found->has_value()) << version;
  }
}

// Each reply replaces the manifest answer, and the check must fail with a message that starts with
// the expected text.
TEST_F(OverHttp, ManifestFailuresAreCheckErrors) {
  auto up = Updater::create(config());
  struct Case {
    test::Reply reply;
    std::string error_start;
  };
  const Case cases[] = {
      {test::Reply(404), "Update server answered with status: 404 Not Found"},
      {test::Reply(200, "not json"), "invalid update manifest: "},
      {test::Reply(200, R"({"version":"0.1.9"})"), "the update manifest offers no package for "},
      {test::Reply(200, R"({"version":"next","platforms":{}})"),
       "invalid version in the update manifest"},
      {test::Reply(200, R"({"platforms":{}})"), "update manifest: missing field `version`"},
  };
  for (const auto& c : cases) {
    backend.script("/update/latest.json", {c.reply});
    auto found = up->check("0.1.8");
    ASSERT_FALSE(found) << c.error_start;
    EXPECT_TRUE(found.error().outer().starts_with(c.error_start)) << found.error().outer();
  }
  // An address where no connection is made gives a check error, not a crash.
  auto gone = Updater::create(Config{.endpoint = "http://127.0.0.1:1/update/latest.json",
                                     .pubkey = signer.pubkey(),
                                     .allow_plain_http = true,
                                     .executable = exe});
  EXPECT_FALSE(gone->check("0.1.8"));
}

// Each failure must come from download or be caught before it, and the executable is checked at
// the end.
TEST_F(OverHttp, APackageThatFailsAnyCheckIsNeverWritten) {
  auto up = Updater::create(config());
  // 404 on the package.
  offer("0.1.9", signer.sign(package));
  backend.script("/pkg/talvenix", {test::Reply(404)});
  // This update is reused below by the strict updater, and its URL points at the http backend.
  auto update = **up->check("0.1.8");
  auto missing = up->download(update);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outer(), "Download request failed with status: 404 Not Found");

  // Signed with another key, or not matching its signature.
  for (const auto& signature : {other.sign(package), signer.sign(package + "tampered")}) {
    // A foreign key and a signature over other bytes both fail the verification that download
    // does.
    offer("0.1.9", signature);
    EXPECT_FALSE(up->download(**up->check("0.1.8")));
  }

  // A plain-http package address when only https is allowed: nothing is even requested.
  offer("0.1.9", signer.sign(package));
  // Only https is allowed here, so the http package URL of update is refused.
  auto strict = Updater::create(Config{.endpoint = "https://127.0.0.1:1/update/latest.json",
                                       .pubkey = signer.pubkey(),
                                       .executable = exe});
  // Clearing first means the emptiness check below covers only what the strict updater might have
  // sent.
  backend.clear_requests();
  auto plain = strict->download(update);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().outer().starts_with("the update package must come from an https URL"));
  EXPECT_TRUE(backend.requests("/pkg/talvenix").empty());

  // No failed download wrote to the executable.
  EXPECT_EQ(test::slurp(exe), "old");
}

// Limits of 1.5 s and 4 KiB or 64 KiB are small enough that every case ends quickly.
TEST_F(OverHttp, ASlowOrOversizedAnswerFailsWithinItsBounds) {
  using namespace std::chrono_literals;
  offer("0.1.9", signer.sign(package));
  // The timed reply sizes are 102 bytes for the manifest and 10 for the package, so dripping one
  // byte a second runs past 1.5 s in both.
  auto bounded = config();
  bounded.manifest_time_limit = 1500ms;
  bounded.package_time_limit = 1500ms;
  bounded.package_size_limit = 64 * 1024;
  bounded.manifest_size_limit = 4 * 1024;
  auto up = Updater::create(bounded);
  ASSERT_TRUE(up) << up.error().full();
  auto update = **up->check("0.1.8");
  // One byte over the package limit.
  const std::string big(64 * 1024 + 1, 'x');

  struct Case {
    std::string path;
    test::Reply reply;
    std::string error;
  };
  // Both kinds of oversize are covered: with a Content-Length, the size is known up front, and
  // chunked replies carry no length, so the size must be counted while reading.
  const Case cases[] = {
      // A byte a second passes the speed limit; the overall time ends it.
      {"/update/latest.json", test::Reply(200, std::string(100, ' ') + "{}").with_drip(1s),
       "the update manifest did not arrive within 1.5 s"},
      {"/pkg/talvenix", test::Reply(200, package, "application/octet-stream").with_drip(1s),
       "the update package did not arrive within 1.5 s"},
      // Too large, announced by its Content-Length or found out as it comes.
      {"/pkg/talvenix", test::Reply(200, big, "application/octet-stream"),
       "the update package is larger than 64 KiB"},
      {"/pkg/talvenix", test::Reply(200, big, "application/octet-stream").with_chunks(),
       "the update package is larger than 64 KiB"},
      {"/update/latest.json", test::Reply(200, std::string(5000, ' ') + "{}").with_chunks(),
       "the update manifest is larger than 4 KiB"},
  };
  // Each case re-offers first so that any path the previous case rescripted is served normally
  // again, and then overrides only its own path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    offer("0.1.9", signer.sign(package));
    backend.script(c.path, {c.reply});
    const auto started = std::chrono::steady_clock::now();
    std::string failed = "no error";
    // Package cases go through download with the update found earlier, and manifest cases go
    // through check.
    if (c.path == "/pkg/talvenix") {
      if (auto r = up->download(update); !r) failed = r.error().outer();
    } else if (auto r = up->check("0.1.8"); !r) {
      failed = r.error().outer();
    }
    EXPECT_EQ(failed, c.error);
    // Well short of the time the whole answer would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  }
  // Exactly at the limits, both pass.
  const std::string fits(64 * 1024, 'y');
  // Exactly 64 KiB, chunked so the limit is met while reading: the limit is inclusive.
  offer("0.1.9", signer.sign(fits));
  backend.script("/pkg/talvenix",
                 {test::Reply(200, fits, "application/octet-stream").with_chunks()});
  // A fresh check is needed because the offered signature is now over fits.
  auto whole = up->download(**up->check("0.1.8"));
  ASSERT_TRUE(whole) << whole.error().full();
  EXPECT_EQ(*whole, fits);
  // download only fetches the bytes and never installs them.
  EXPECT_EQ(test::slurp(exe), "old");
}

// The defaults must fit a program of a few MB with room to spare, yet still bound size and time.
TEST(Bounds, TheDefaultsLeaveRoomForTheProgramAndEndASlowServer) {
  const Config defaults;
  EXPECT_GE(defaults.package_size_limit, std::size_t{128} << 20);  // the program is a few MB
  EXPECT_LE(defaults.package_size_limit, std::size_t{1} << 30);
  EXPECT_LE(defaults.manifest_size_limit, std::size_t{1} << 20);
  EXPECT_LE(defaults.manifest_time_limit, std::chrono::minutes(2));
  EXPECT_LE(defaults.package_time_limit, std::chrono::hours(1));
}

// Who may replace the executable: found from the package manager's real file lists and the
// folder's permissions, before anything is downloaded.
class Obstacles : public Signatures {
 protected:
  // By default, the real dpkg file lists of the machine are searched.
  Result<Updater> updater_for(const std::filesystem::path& exe,
                              std::filesystem::path lists = "/var/lib/dpkg/info") const {
    return Updater::create(Config{.endpoint = "https://127.0.0.1/update/latest.json",
                                  .pubkey = signer.pubkey(),
                                  .executable = exe,
                                  .package_records = std::move(lists)});
  }
};

// The first two cases depend on a host where dpkg and bash are installed as dpkg packages.
TEST_F(Obstacles, AnExecutableOfAnInstalledPackageIsThePackageManagers) {
  auto own = dir / "bin" / "talvenix";
  std::filesystem::create_directories(own.parent_path());
  test::spit(own, "old");
  // A list of our own package, as dpkg writes it, and one that names only a longer path.
  auto lists = dir / "info";
  std::filesystem::create_directories(lists);
  // The package name is the list's file name without ".list" and the ":amd64" suffix, as the
  // expected "talvenix" shows.
  test::spit(lists / "talvenix:amd64.list", "/.\n/usr\n" + own.string() + "\n/usr/share/x\n");
  // This list names only a longer path and a parent folder of own. Neither may count, so a match
  // must be a whole line.
  test::spit(lists / "other.list", own.string() + "-old\n" + dir.path().string() + "\n");
  auto elsewhere = dir / "opt" / "talvenix";
  std::filesystem::create_directories(elsewhere.parent_path());
  test::spit(elsewhere, "old");

  struct Case {
    std::filesystem::path exe;
    std::filesystem::path lists;
    std::optional<std::string> package;
  };
  // An executable named in no list, a list folder that does not name it, and a missing folder all
  // give no obstacle rather than an error.
  const Case cases[] = {
      {"/usr/bin/dpkg", "/var/lib/dpkg/info", "dpkg"},
      // Listed as /bin/bash, found as /usr/bin/bash on a merged-/usr system.
      {"/usr/bin/bash", "/var/lib/dpkg/info", "bash"},
      {own, lists, "talvenix"},
      {elsewhere, lists, std::nullopt},
      {own, "/var/lib/dpkg/info", std::nullopt},
      {own, dir / "no-such-folder", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.string() + " in " + c.lists.string());
    auto up = updater_for(c.exe, c.lists);
    ASSERT_TRUE(up) << up.error().full();
    // Reports the obstacle without downloading anything.
    auto obstacle = up->install_obstacle();
    EXPECT_EQ(obstacle.has_value(), c.package.has_value());
    if (obstacle && c.package) {
      EXPECT_EQ(obstacle->kind, InstallObstacle::Kind::package_managed);
      EXPECT_EQ(obstacle->detail, *c.package);
      EXPECT_EQ(obstacle->path, c.exe);
    }
  }

  // Neither a download nor an install touches a package's file.
  auto up = updater_for(own, lists);
  Update update{
      .version = "0.1.9", .url = "https://127.0.0.1:1/p", .signature = signer.sign("new")};
  // The refusal names the path and the package.
  auto refused = up->install(update, "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), own.string() +
                                         " belongs to the package talvenix: it is updated by the "
                                         "package manager");
  // download gives the same refusal before any request, which is why the unreachable port 1 URL
  // makes no difference.
  auto download = up->download(update);
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error().outer(), refused.error().outer());
  EXPECT_EQ(test::slurp(own), "old");
}

TEST_F(Obstacles, AFolderTheProgramCannotWriteIsFoundBeforeDownloading) {
  // A folder only its owner may write, seen by another user (root may write anywhere).
  auto folder = dir / "system-bin";
  // dir is opened to 0755 so that another user can reach both folders, while this folder stays
  // writable only by its owner.
  std::filesystem::create_directories(folder);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  auto exe = folder / "talvenix";
  test::spit(exe, "old");
  ::chmod(exe.c_str(), 0755);
  // A folder everyone may write, which gives the contrast case.
  auto writable = dir / "user-bin" / "talvenix";
  std::filesystem::create_directories(writable.parent_path());
  ::chmod(writable.parent_path().c_str(), 0777);
  test::spit(writable, "old");

  // The answers of a process running as "nobody", one byte per case.
  int fds[2];
  // The child writes one byte per path: W for no obstacle, N for the expected unwritable-folder
  // obstacle, ? for any other obstacle, and E when create failed.
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Run as root, the child becomes uid and gid 65534. The groups must be dropped before setuid,
    // because afterwards the process may no longer change them. Exit status 2 reports that this
    // failed.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    for (const auto& path : {exe, writable}) {
      auto up = updater_for(path, dir / "no-lists");
      char answer = 'E';
      if (up) {
        auto obstacle = up->install_obstacle();
        // N needs the kind, the folder path and the OS error text all to match, so a right kind
        // with a wrong detail shows as ?.
        answer = !obstacle ? 'W'
                 : obstacle->kind == InstallObstacle::Kind::folder_not_writable &&
                         obstacle->path == path.parent_path() &&
                         obstacle->detail == "Permission denied (os error 13)"
                     ? 'N'
                     : '?';
      }
      if (::write(fds[1], &answer, 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char answers[3] = {};
  ssize_t got = 0;
  // Reads until both answers arrive, and stops at end of file or a read error, so short reads are
  // joined.
  for (ssize_t n; got < 2 && (n = ::read(fds[0], answers + got, 2 - got)) > 0;)
    got += n;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's exit status is checked before its answers, so a failure to drop privileges shows
  // as status 2.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(got, 2);
  EXPECT_EQ(answers[0], 'N') << "a folder of another user";
  EXPECT_EQ(answers[1], 'W') << "a folder everyone may write";
  EXPECT_EQ(test::slurp(exe), "old");
}

// The program's own path and the restart into another program, in a child process.
TEST(SelfUpdate, TheRestartReplacesTheProcessOrSaysWhyNot) {
  // current_executable must give the resolved path that /proc/self/exe points to.
  EXPECT_EQ(platform::current_executable(), std::filesystem::canonical("/proc/self/exe"));

  // The restart happens in a child because it replaces the process image.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // On success, the child becomes sh and exits with 7. The _exit(1) is reached only if the
    // restart returned, and it makes that status differ.
    platform::restart_executable("/bin/sh", {"sh", "-c", "exit 7"});
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

  // A restart that cannot start returns an error and the process goes on, with the OS error text
  // and number in the message.
  auto error = platform::restart_executable("/nonexistent/talvenix", {});
  EXPECT_EQ(error.full(),
            "cannot start /nonexistent/talvenix: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace talvenix::updater
