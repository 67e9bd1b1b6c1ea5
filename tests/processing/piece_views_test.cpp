// Pieces held as views of their recording: the bodies made from them, read errors of a real
// file system while cutting, and a recording that changes after it was cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <vector>

#include "backend_env.hpp"
#include "base/base64.hpp"
#include "failing_fs.hpp"
#include "meeting_fixture.hpp"
#include "piece_images.hpp"
#include "processing/pieces.hpp"
#include "processing/processing.hpp"
#include "processing/transcription.hpp"
#include "wav_fixture.hpp"

namespace talvenix::processing {
namespace {

// Loud samples whose values tell their positions apart, so a shifted or lost sample shows.
std::vector<std::int16_t> ramp(std::size_t n) {
  // Each value is i·7919 mod 20,001 less 10,000, so it lies in −10,000..10,000; 7919 shares no
  // factor with 20,001, so any 20,001 consecutive samples all differ. The first three are −10,000,
  // −2,081 and 5,838.
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(static_cast<int>((i * 7919) % 20001) - 10000);
  return s;
}

// EXPECT rather than ASSERT: a failed image is reported and the test goes on with whatever the
// buffer holds.
std::string image_of(const PieceView& view) {
  std::string image;
  EXPECT_TRUE(view.image_into(image));
  return image;
}

TEST(PieceViewsTest, BodiesMatchTheImageAcrossBlockBoundaries) {
  test::TempHome home;
  auto dir = home.root() / "m";
  // The body goes through 49,152-byte blocks, the first holding the header and 24,554 samples.
  std::string body;  // one buffer for every case, as a run reuses it
  std::string text;  // the same for the plain encoder
  // 44 + 2·24,554 = 49,152, so 24,554 fills the first block exactly and 24,555 and 24,556 spill
  // one and two samples; 49,130 and 73,706 end exactly on the second and third block; 16,000 and
  // 16,001 fit in one block. 49,152 is a multiple of 3, so each full block encodes to whole base64
  // groups.
  for (std::size_t n :
       {49'130u, 16'000u, 24'554u, 24'555u, 24'556u, 73'706u, 1'920'000u, 16'001u}) {
    auto samples = ramp(n);
    test::write_wav(dir / "mic.wav", samples);
    auto views = cut_into_pieces(dir, Source::Mic);
    ASSERT_EQ(views.size(), 1u) << n;
    std::string image = test::wav_bytes(samples);
    EXPECT_EQ(image_of(views[0]), image) << n;
    // The whole window runs just before 16,001, so a reused buffer that kept its old tail would
    // fail the comparison that follows.
    ASSERT_TRUE(views[0].body_into(body)) << n;
    EXPECT_EQ(body, base64_encode(image)) << n;
    base64_encode_into(image, text);
    EXPECT_EQ(text, body) << n;
  }
}

TEST(PieceViewsTest, ARecordingThatShrankAfterCuttingFailsItsPiece) {
  test::TempHome home;
  auto dir = home.root() / "m";
  test::write_wav(dir / "mic.wav", ramp(40'000));
  auto views = cut_into_pieces(dir, Source::Mic);
  ASSERT_EQ(views.size(), 1u);
  // The file now holds 20,000 of the 40,000 samples the view was cut from, so making its body must
  // fail instead of giving a shorter one.
  std::filesystem::resize_file(dir / "mic.wav", 44 + 2 * 20'000);
  std::string body;
  auto made = views[0].body_into(body);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().outer(), "녹음 파일을 다시 읽지 못했습니다");
  std::string image;
  // The image needs the same re-read and fails the same way.
  EXPECT_FALSE(views[0].image_into(image));
}

TEST(PieceViewsTest, ABodySourceGivesTheSameTextWhateverSizeItIsReadIn) {
  test::TempHome home;
  auto dir = home.root() / "m";
  for (std::size_t samples : {16'000u, 24'555u, 73'707u}) {
    auto ramp_samples = ramp(samples);
    test::write_wav(dir / "mic.wav", ramp_samples);
    const std::string want = base64_encode(test::wav_bytes(ramp_samples));
    auto views = cut_into_pieces(dir, Source::Mic);
    ASSERT_EQ(views.size(), 1u);
    auto source = views[0].body_source();
    // The source knows its full length before any read: the base64 length of the header and
    // samples.
    ASSERT_EQ(source->size(), want.size());
    // Reads smaller than one group of text, uneven ones, and curl's own block.
    for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 4'097u, 65'536u, 1'000'000u}) {
      // start() begins the source again, so every step size reads the same body from its
      // beginning.
      ASSERT_TRUE(source->start());
      std::string text;
      std::vector<char> block(step);
      while (text.size() < want.size()) {
        auto got = source->read(std::span(block.data(), block.size()));
        ASSERT_TRUE(got) << got.error().full();
        // A read of zero bytes before the end would make this loop spin forever, so it fails the
        // test.
        ASSERT_GT(*got, 0u) << "step " << step << " at " << text.size();
        text.append(block.data(), *got);
      }
      EXPECT_TRUE(text == want) << "step " << step << ", " << samples << " samples";
    }
  }
}

TEST(PieceViewsTest, APieceWhoseRecordingChangedAfterCuttingFailsWithoutRetriesOrABody) {
  auto samples = ramp(40'000);
  // The mounted file has no failing ranges yet, so cutting reads it cleanly; reads fail only once
  // a case changes it.
  test::FailingFs fs({{"mic.wav", {test::wav_bytes(samples), {}}}});
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  test::TempHome home;
  auto dir = home.root() / "m";
  test::write_wav(dir / "mic.wav", samples);

  struct Case {
    const char* what;
    std::filesystem::path folder;
    std::function<void()> change;
  } cases[] = {
      {"cut short: nothing is sent", dir,
       [&] { std::filesystem::resize_file(dir / "mic.wav", 44 + 2 * 20'000); }},
      {"unreadable half-way through its body", fs.root(),
       [&] {
         // Bytes 60,044..60,045 hold sample 30,000, far past the header, so the failure comes
         // partway through the samples.
         fs.fail_reads("mic.wav", {{44 + 2 * 30'000, 44 + 2 * 30'001}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto views = cut_into_pieces(c.folder, Source::Mic);
    ASSERT_EQ(views.size(), 1u);
    // The change comes after cutting, so the view still describes the recording as it was.
    c.change();
    // A fresh backend per case, so its request list holds only this case's requests.
    test::BackendEnv env;
    test::NotedSleeps sleeps;
    auto client = net::http_client();
    ASSERT_TRUE(client);
    auto result = transcribe_view(*client, "tok", "", views[0], sleeps.sleeper());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outer(), "녹음 파일을 다시 읽지 못했습니다");
    // No request reaches the backend and no wait is noted, so a re-read error is not retried.
    EXPECT_TRUE(env.backend.requests("/transcribe").empty());
    EXPECT_TRUE(sleeps.waits().empty());
  }
}

// The samples of `all` without those in the [from, to) sample ranges.
std::vector<std::int16_t> without(const std::vector<std::int16_t>& all,
                                  const std::vector<std::pair<std::size_t, std::size_t>>& gaps) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool gone = false;
    // Each sample is checked against every gap, so gaps may overlap or come in any order.
    for (auto [from, to] : gaps)
      gone = gone || (i >= from && i < to);
    if (!gone) out.push_back(all[i]);
  }
  return out;
}

TEST(PieceViewsTest, UnreadableSamplesAreSkippedAndReadingGoesOn) {
  // With kPieceSamples at 1,920,000, case one leaves 1,937,000 readable samples: a full window and
  // 17,000 more. Case two leaves exactly 16,000 in the second window, which is kept; case three
  // leaves 15,500, under one second, so that piece is dropped.
  struct Case {
    const char* what;
    std::size_t samples;
    std::vector<std::pair<std::size_t, std::size_t>> unreadable;  // sample ranges
    std::vector<std::size_t> piece_samples;
  } cases[] = {
      {"a gap in the first window moves the rest up",
       kPieceSamples + 20'000,
       {{1'000'000, 1'003'000}},
       {kPieceSamples, 17'000}},
      {"what is left after the gap is exactly one second",
       kPieceSamples + 18'000,
       {{100, 2'100}},
       {kPieceSamples, 16'000}},
      {"a gap in the last window leaves less than a second",
       kPieceSamples + 17'000,
       {{kPieceSamples + 5'000, kPieceSamples + 6'500}},
       {kPieceSamples}},
      {"two gaps, one a single sample", 40'000, {{7, 8}, {30'000, 31'000}}, {38'999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto samples = ramp(c.samples);
    test::FailingFs::File file{test::wav_bytes(samples), {}};
    for (auto [from, to] : c.unreadable)
      file.failing.emplace_back(44 + 2 * from, 44 + 2 * to);
    test::FailingFs fs({{"mic.wav", file}});
    // Skipping inside the loop ends the whole test, not only this case.
    if (!fs.mounted()) GTEST_SKIP() << fs.why();

    // What a recording of only the readable samples gives.
    test::TempHome home;
    test::write_wav(home.root() / "m" / "mic.wav", without(samples, c.unreadable));
    auto expected = test::piece_images(home.root() / "m", Source::Mic);

    // The file system fails any read that touches an unreadable byte, so matching these images
    // means the cut loses exactly the unreadable samples and not the whole read around them.
    auto pieces = test::piece_images(fs.root(), Source::Mic);
    ASSERT_EQ(pieces.size(), c.piece_samples.size());
    ASSERT_EQ(expected.size(), c.piece_samples.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].wav.size(), 44 + 2 * c.piece_samples[i]) << i;
      // Starts count readable samples: in case one the second piece starts at 120 s though 3,000
      // samples before it were lost.
      EXPECT_EQ(pieces[i].start, 120.0 * static_cast<double>(i)) << i;
      EXPECT_TRUE(pieces[i].wav == expected[i].wav) << i;
    }
  }
}

TEST(PieceViewsTest, AnUnreadableHeaderGivesNoPieces) {
  // Bytes 20..23 lie inside the 44-byte header; unlike samples, an unreadable header is not
  // skipped, and the file gives nothing.
  test::FailingFs fs({{"mic.wav", {test::wav_bytes(ramp(40'000)), {{20, 24}}}}});
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  EXPECT_TRUE(test::piece_images(fs.root(), Source::Mic).empty());
}

TEST(PieceViewsTest, ARunSendsTheReadableSamplesOfARecordingWithReadErrors) {
  auto samples = ramp(kPieceSamples + 20'000);
  std::vector<std::pair<std::size_t, std::size_t>> gap = {{1'000'000, 1'003'000}};
  // Bytes 44 + 2,000,000 to 44 + 2,006,000 are samples 1,000,000..1,003,000, the same gap as the
  // expected recording leaves out.
  test::FailingFs fs({{"mic.wav", {test::wav_bytes(samples), {{44 + 2'000'000, 44 + 2'006'000}}}}});
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  test::TempHome home;
  test::write_wav(home.root() / "m" / "mic.wav", without(samples, gap));
  auto expected = test::piece_images(home.root() / "m", Source::Mic);
  ASSERT_EQ(expected.size(), 2u);

  test::BackendEnv env;
  std::vector<std::uint64_t> reported;
  auto segments = transcribe_folder(
      fs.root(), "tok", {}, [&](std::uint64_t done, std::uint64_t) { reported.push_back(done); });
  ASSERT_TRUE(segments) << segments.error().full();
  // Progress is reported once with 0 before any piece and once after each of the two pieces.
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{0, 1, 2}));
  auto seen = env.backend.requests("/transcribe");
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> bodies = {seen[0].body, seen[1].body};
  // Pieces may reach the backend in either order, so both lists are sorted before comparing.
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> want = {base64_encode(expected[0].wav), base64_encode(expected[1].wav)};
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(bodies == want);
}

}  // namespace
}  // namespace talvenix::processing
