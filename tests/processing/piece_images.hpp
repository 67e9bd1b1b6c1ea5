// Pieces as the tests look at them: the complete WAV images of a recording's pieces, cut as a run
// cuts them, and a piece whose samples the test holds in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "processing/pieces.hpp"
#include "wav_fixture.hpp"

namespace talvenix::test {

struct PieceImage {
  std::string wav;     // header and samples, as the piece's body encodes them
  double start = 0.0;  // seconds from the recording's first sample
  processing::Source source = processing::Source::Mic;
};

// The pieces of folder/mic.wav or folder/system.wav with their images; an image that cannot be
// made fails the test.
inline std::vector<PieceImage> piece_images(const std::filesystem::path& folder,
                                            processing::Source source) {
  std::vector<PieceImage> images;
  for (const auto& view : processing::cut_into_pieces(folder, source)) {
    PieceImage image;
    auto made = view.image_into(image.wav);
    EXPECT_TRUE(made) << made.error().full();
    image.start = view.start;
    image.source = view.source;
    images.push_back(std::move(image));
  }
  return images;
}

// A piece of `samples` held in memory, as a run holds a window of a recording with read errors.
inline processing::PieceView piece_of(const std::vector<std::int16_t>& samples, double start = 0.0,
                                      processing::Source source = processing::Source::Mic) {
  processing::PieceView piece;
  piece.samples = std::make_shared<const std::string>(sample_bytes(samples));
  piece.count = static_cast<std::uint32_t>(samples.size());
  piece.start = start;
  piece.source = source;
  return piece;
}

}  // namespace talvenix::test
