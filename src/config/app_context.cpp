/*
 * Builds the application context that the rest of the program starts from: identity, one main
 * window, the page's content security policy, the updater feature configuration, package info,
 * permissions, page files and feature scripts. Helpers find an embedded page file by path, unpack
 * its Brotli data and widen the policy with the page's script digests.
 */
#include "config/app_context.hpp"

#include <brotli/decode.h>

#include "base/app_identity.hpp"
#include "base/build_settings.hpp"

namespace talvenix::config {

// Fails when the build's version string does not parse as a semantic version; the name comes from
// the identity, the short name is fixed.
Result<PackageInfo> build_package_info(const Identity& identity) {
  auto version = updater::parse_version(identity.version);
  if (!version)
    return fail("the version of the build is not a semantic version: " + identity.version);
  PackageInfo package;
  package.name = identity.product_name;
  package.version = std::move(*version);
  package.short_name = "talvenix";
  return package;
}

// Linear search that returns the first file whose path matches exactly, or nullptr when none does.
const PageFile* find_page_file(const PageFiles& files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

// All input is handed over at once, so the loop goes on only while the decoder wants more room,
// taking up to 64 KiB per pass; ending on "needs more input" means truncated data and counts as
// damage, like a decoder error.
Result<std::string> decompress(const PageFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("Brotli decoder unavailable");
  std::string out;
  const uint8_t* next_in = file.brotli.data();
  std::size_t available_in = file.brotli.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[64 * 1024];
    uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    return fail(file.path + ": the embedded file is damaged");
  return out;
}

// Digests go right after the leading "default-src 'self'", each preceded by a space: digests a and
// b give "default-src 'self' a b; ...". A policy with another start is returned unchanged.
std::string content_security_policy_for(const SecurityPolicy& policy, const PageFile& page) {
  std::string csp = policy.content_security_policy;
  if (page.script_digests.empty()) return csp;
  std::string extra;
  for (const auto& d : page.script_digests)
    extra += " " + d;
  const std::string_view first = "default-src 'self'";
  if (csp.starts_with(first)) csp.insert(first.size(), extra);
  return csp;
}

UpdaterSettings updater_settings() {
  return {.endpoint = build::backend_base_url() + "/update/latest.json",
          .pubkey = std::string(build::updater_public_key())};
}

// Gives {"updater": {"endpoints": [endpoint], "pubkey": key, "windows": {"installMode":
// "passive"}}}.
json::Value build_feature_configuration() {
  UpdaterSettings settings = updater_settings();
  json::Value updater = json::Value::object();
  updater["endpoints"] = json::Value::array({std::move(settings.endpoint)});
  updater["pubkey"] = std::move(settings.pubkey);
  json::Value windows = json::Value::object();
  windows["installMode"] = "passive";
  updater["windows"] = std::move(windows);
  json::Value features = json::Value::object();
  features["updater"] = std::move(updater);
  return features;
}

// The identity must be filled in before build_package_info reads it; an unparsable version is the
// only failure here.
Result<AppContext> build_app_context(PageFiles page_files) {
  AppContext ctx;

  ctx.identity.product_name = "Talvenix";
  ctx.identity.version = std::string(build::version());
  ctx.identity.identifier = kAppIdentifier;

  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Talvenix";
  window.width = 1240;
  window.height = 760;
  window.min_width = 380;
  window.min_height = 480;
  ctx.windows.push_back(std::move(window));

  // The page talks to the program only through the script message handler, which the policy
  // does not govern, so it may open no connection at all: not to its own origin, and not to a
  // "*.localhost" name, which leads to a service on this machine.
  ctx.policy.content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'";

  ctx.features = build_feature_configuration();
  ctx.default_window_icon_png = embedded_icon_png(32);

  auto package = build_package_info(ctx.identity);
  if (!package) return fail(std::move(package.error()));
  ctx.package = std::move(*package);

  ctx.permissions = build_permission_tables();
  ctx.page_files = std::move(page_files);
  // One script per feature, in this fixed order.
  for (const char* feature : {"core", "opener", "process", "updater"})
    ctx.scripts.push_back({feature, std::string(embedded_feature_script(feature))});
  return ctx;
}

}  // namespace talvenix::config
