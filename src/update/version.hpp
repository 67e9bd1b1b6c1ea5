// Semantic versions (Semantic Versioning 2.0.0): the build's own version and the versions an
// update manifest offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenix::updater {

// MAJOR.MINOR.PATCH, then an optional "-pre.release" and an optional "+build.metadata".
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;     // the dot-separated identifiers after "-"; empty for a release
  std::string build_metadata;  // after "+"; empty: none
};

// The version the text spells, with no leading zeros in numbers and no empty identifier;
// nullopt for any other text.
std::optional<Version> parse_version(std::string_view text);

// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int compare_versions(const Version& a, const Version& b);

}  // namespace talvenix::updater
