// Helpers of the capture tests: reading the recordings back and measuring what is in them
// (temporary folders and homes come from support/temp_home.hpp).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace talvenix::test {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A recording read back: the two size fields and the samples.
struct Recording {
  std::uint32_t riff_size = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;
  double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};

// The recording at `file`, checked to be a final file: the fixed header fields, and sizes that
// match the file's length.
inline Recording read_final(const fs::path& file) {
  Recording r;
  auto b = read_bytes(file);
  EXPECT_GE(b.size(), 44u) << file;
  if (b.size() < 44) return r;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u32_at(b, 20), 1u | (1u << 16));  // PCM, mono
  EXPECT_EQ(u32_at(b, 24), 16000u);
  EXPECT_EQ(u32_at(b, 28), 32000u);
  EXPECT_EQ(u32_at(b, 32), 2u | (16u << 16));
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  r.riff_size = u32_at(b, 4);
  r.data_size = u32_at(b, 40);
  EXPECT_EQ(r.data_size, b.size() - 44) << file;
  EXPECT_EQ(r.riff_size, r.data_size + 36) << file;
  for (std::size_t i = 44; i + 1 < b.size(); i += 2)
    r.samples.push_back(static_cast<std::int16_t>(b[i] | b[i + 1] << 8));
  return r;
}

// Root mean square of samples [from, to) seconds, on the 16-bit scale.
inline double rms(const Recording& r, double from, double to) {
  auto a = static_cast<std::size_t>(std::max(0.0, from) * 16000);
  auto b = std::min(r.samples.size(), static_cast<std::size_t>(to * 16000));
  if (b <= a) return 0.0;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i)
    sum += double(r.samples[i]) * r.samples[i];
  return std::sqrt(sum / double(b - a));
}

// Frequency of a tone in [from, to) seconds, from its rising zero crossings.
inline double frequency(const Recording& r, double from, double to) {
  auto a = static_cast<std::size_t>(from * 16000);
  auto b = std::min(r.samples.size(), static_cast<std::size_t>(to * 16000));
  std::optional<std::size_t> first, last;
  int crossings = 0;
  for (std::size_t i = a + 1; i < b; ++i) {
    if (r.samples[i - 1] < 0 && r.samples[i] >= 0) {
      if (!first) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) / (double(*last - *first) / 16000.0);
}

// The first moment (seconds, from `from` on) at which 10 ms windows rise above `threshold` RMS;
// -1 if never.
inline double onset(const Recording& r, double threshold, double from = 0.0) {
  for (double t = from; t + 0.01 <= r.seconds(); t += 0.01)
    if (rms(r, t, t + 0.01) > threshold) return t;
  return -1.0;
}

// The moment (seconds) of the first sample louder than `level`, to the sample; -1 if none.
inline double first_loud(const Recording& r, int level, double from = 0.0) {
  for (auto i = static_cast<std::size_t>(from * 16000); i < r.samples.size(); ++i)
    if (std::abs(static_cast<int>(r.samples[i])) > level) return static_cast<double>(i) / 16000.0;
  return -1.0;
}

// Stretches (seconds) of samples that are exactly 0, at least `shortest` long.
struct Run {
  double start = 0.0;
  double length = 0.0;
};
inline std::vector<Run> zero_runs(const Recording& r, double shortest) {
  std::vector<Run> runs;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= r.samples.size(); ++i) {
    if (i < r.samples.size() && r.samples[i] == 0) continue;
    if (i - from >= static_cast<std::size_t>(shortest * 16000))
      runs.push_back(
          {static_cast<double>(from) / 16000.0, static_cast<double>(i - from) / 16000.0});
    from = i + 1;
  }
  return runs;
}

// "마이크 녹음 끊김: 0:01부터 2초" → label, start in seconds, length in seconds.
struct GapWarning {
  std::string label;
  int start = -1;
  int length = -1;
};
inline std::optional<GapWarning> parse_gap(const std::string& text) {
  static const std::regex form("^(마이크|시스템 소리) 녹음 끊김: (\\d+):(\\d\\d)부터 (\\d+)초$");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  return GapWarning{m[1].str(), std::stoi(m[2].str()) * 60 + std::stoi(m[3].str()),
                    std::stoi(m[4].str())};
}

// Polls `done` every 10 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace talvenix::test
