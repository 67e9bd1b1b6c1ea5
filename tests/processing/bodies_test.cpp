// The request bodies of a whole one-hour meeting, byte for byte: the SHA-256 of every
// /transcribe body that a transcription of a fixed, generated meeting sends over real HTTP,
// against the sums the program has always produced for it. Any change to how recordings are
// cut, encoded or sent that alters a single byte of a body fails here.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meeting_fixture.hpp"
#include "processing/processing.hpp"
#include "wav_fixture.hpp"

namespace talvenix::processing {
namespace {

std::string sha256_hex(const std::string& bytes) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// A backend on 127.0.0.1 that keeps only the sum of each /transcribe body, in arrival order.
class SummingBackend {
 public:
  SummingBackend() {
    std::signal(SIGPIPE, SIG_IGN);
    server_.Post("/transcribe", [this](const httplib::Request& req, httplib::Response& res) {
      std::string sum = sha256_hex(req.body);
      {
        std::lock_guard lock(mutex_);
        sums_.push_back(std::move(sum));
      }
      res.set_content(R"({"segments":[{"start":1,"end":2,"text":"안녕하세요"}]})",
                      "application/json");
    });
    server_.set_payload_max_length(1ull << 31);
    int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::yield();
    ::setenv("TALVENIX_BACKEND_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  ~SummingBackend() {
    server_.stop();
    thread_.join();
    ::unsetenv("TALVENIX_BACKEND_URL");
  }
  std::vector<std::string> sums() const {
    std::lock_guard lock(mutex_);
    return sums_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> sums_;
};

// Deterministic full-range samples: a xorshift generator, so every bit pattern of a 16-bit
// sample (odd values, -32768 and 32767 among them) turns up.
class Noise {
 public:
  std::int16_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<std::int16_t>(state_ >> 11);
  }

 private:
  std::uint32_t state_ = 2463534242u;
};

// Writes the header given, then `windows` as whole two-minute windows (a shorter final one where
// the total is not a multiple), each filled by its kind, then `tail` raw bytes.
enum class Fill { noise, silence, rms59, rms60, quiet_noise };

void write_recording(const std::filesystem::path& path, const std::string& header,
                     std::uint64_t samples, const std::vector<Fill>& windows,
                     const std::string& tail, Noise& noise) {
  std::ofstream out(path, std::ios::binary);
  out << header;
  std::vector<std::int16_t> block;
  for (std::uint64_t first = 0, k = 0; first < samples; first += kPieceSamples, ++k) {
    std::uint64_t n = std::min<std::uint64_t>(kPieceSamples, samples - first);
    Fill fill = k < windows.size() ? windows[k] : Fill::noise;
    block.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      switch (fill) {
        case Fill::noise:
          block[i] = noise.next();
          break;
        case Fill::silence:
          block[i] = 0;
          break;
        case Fill::rms59:
          block[i] = static_cast<std::int16_t>(i % 2 ? -59 : 59);
          break;
        case Fill::rms60:
          block[i] = static_cast<std::int16_t>(i % 2 ? -60 : 60);
          break;
        case Fill::quiet_noise:
          block[i] = static_cast<std::int16_t>(noise.next() % 101);  // rms near 58: skipped
          break;
      }
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 2));
  }
  out << tail;
}

// mic.wav: the recorder's layout, one hour and 1.5 s, with a silent, a quiet and an exactly
// rms-60 window among the noise. system.wav: an odd-length LIST chunk before the data, a data
// chunk that announces more than the file holds, one hour less half a second and a stray byte.
void write_meeting(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  Noise noise;
  const std::uint64_t mic_samples = 3600ull * 16000 + 24'000;
  write_recording(
      folder / "mic.wav", test::wav_header(static_cast<std::uint32_t>(mic_samples)), mic_samples,
      {Fill::noise, Fill::noise, Fill::noise, Fill::silence, Fill::noise, Fill::noise, Fill::noise,
       Fill::rms59, Fill::noise, Fill::noise, Fill::noise, Fill::rms60, Fill::quiet_noise},
      "", noise);

  const std::uint64_t system_samples = 3600ull * 16000 - 8'000;
  std::string list = "LIST";
  test::put32(list, 5);
  list += "odd";
  list.append("\x01\x02\0", 3);  // five bytes and the pad byte
  test::WavLayout layout = test::with_chunk(list);
  layout.announced_bytes = 0xFFFF'FFF0u;
  std::string header = test::wav_bytes({}, layout);
  write_recording(folder / "system.wav", header, system_samples,
                  {Fill::silence, Fill::noise, Fill::quiet_noise}, "\x7f", noise);
}

// The sums of every body, in piece order: mic.wav's pieces, then system.wav's.
const std::vector<std::string> kBodySums = {
    "d89d9f4d6b0b6cc51321350714c216b69a711f928527e3cbe4358f54a47b44e1",  // mic 0.0 s
    "72a5fcc76a75948bdfbe2c06ff53c2d30c79d1f86cd213f3170c58305caf4377",  // mic 120.0 s
    "171e958e6375d909170d130698d09ab45abfafd853cdde16737a75a357b9ea30",  // mic 240.0 s
    "d42a452f9f7931af03ec881e959f76893081ee9c4921ac470c857ba8a02dd59b",  // mic 480.0 s
    "fe62e4b094e19739c773723fd41cd5172972d4bb37ee1267fdd09076e61da8d5",  // mic 600.0 s
    "4aac09aec41734d6ccb95f31118adf03b1877214851833ae7a89a86df85e23be",  // mic 720.0 s
    "a741e4dca93740cfa882def73a1076333163d23c1fc7ea6212baaa66101131fd",  // mic 960.0 s
    "ef97679a4229e1d79b8d44423b98831c61fcdaad64dbdb10bddb0477c62b2949",  // mic 1080.0 s
    "cfe2e3da38d95f045c2ac99831c165aff6f633aa5b9853558318f07dda09b33f",  // mic 1200.0 s
    "1f95d3598aea4abca410c255dbe89fbdea7cf916a98b483a541717ef0de2cfac",  // mic 1320.0 s
    "b60262621ffca3f1b163c4f0c6a78299cf63098e562610f78e12e96c6bb7a0c2",  // mic 1560.0 s
    "ae7d5b99d328370259a94d92178fa6e3a96addce2f854baccf113686712dff2a",  // mic 1680.0 s
    "bd032f40f59b7b49a2d5b36b0b24d7b6ee19b7bf8d0a7b0223030b7579ebba54",  // mic 1800.0 s
    "35ba8287dd1e33a256ffdba356889029222b7f659532de85722013a6eade66d3",  // mic 1920.0 s
    "d2dc453ce9d99fc274aa4b5d38f187c016ee751f0369b61aee128571b3f042da",  // mic 2040.0 s
    "e1ea64631602fd02712e1a5f88788858cffb4eb16d9a4166ec683bb285aa48dc",  // mic 2160.0 s
    "a74adc087ab941ae6ccff9ae09144b6765527344fa95c5059faef2187c37252d",  // mic 2280.0 s
    "d01bf85526a5d578adb78c62cc81c540f4c460d99f45d0d979f38abad500d93f",  // mic 2400.0 s
    "cd7eb27e58a4ce5f87cc5793bb3c20ab0b82bc7ef43fcb11fdd015a90c5a2957",  // mic 2520.0 s
    "aace5a8b3528617f78c5d8bf5a5906e93fd0142bb2539cde1fee0f5f62248f3b",  // mic 2640.0 s
    "a12f77282df03ca0f7e5febb29f9e3507ada5aa6b64931888d834eb08123c1c6",  // mic 2760.0 s
    "349c7721d014acf4be9e61c70058dd05f98c65ddb4ee51e52dbda673832154d3",  // mic 2880.0 s
    "b60d61646643b1e895531a0a2f516e9bd32ecd325de237c28784f8e9f6968a69",  // mic 3000.0 s
    "9946bbcd8cdf951186afe490954794ad94e5c4a1faf782adf9c1df3058412577",  // mic 3120.0 s
    "4ddcb3719ab007890d0f59d24164fdf06b71b7ebcf0c45c860fa1fc802cac378",  // mic 3240.0 s
    "a84c3d6cd0edd0be1ccdc1f0276b4ebb4db9baa1782761556c97cc7bad3ffe99",  // mic 3360.0 s
    "b6f3edec264c985a6b4f732f5706f7b297e4c12105312061c77ff3a6e2b6fe59",  // mic 3480.0 s
    "fc8804e92ec2e833da81e571b03f2ad38cd78db0e058c72ce822e0f93f8de4ff",  // mic 3600.0 s
    "eafbcbe1576cb9a1993781009cf8d2078e200d2047b8d20bbd87e3d4988657fb",  // system 120.0 s
    "9d0b21a650b380cf13a97db8394e9a0905cc5d3349f64854b62268ed97d2b46f",  // system 360.0 s
    "d5782ef9512cf93cbebb99bf1aa23e501020de25f75ca845ae82c2458c727b93",  // system 480.0 s
    "092e059b4203b15dd1b819b62e4de46ea2ad23be3cb9c4f11952188a047a4314",  // system 600.0 s
    "a37c4cf64f5e0886be201930fc1fbbaa29fe00f7e511f87e4d073e7f5d96553c",  // system 720.0 s
    "5edc6fc75e51072fe2888f67c3b6e61969e71a6b68b29cd82bf426944a7df4a4",  // system 840.0 s
    "b8298b16aad2701ef9dc3559ff80fe1f4f2d92a6bdfe6755d5bf91f8c3b02b8c",  // system 960.0 s
    "600824c87410e07efb18d87b30e25cbeb863186fce6e8a0f5d1ef53f881aeee0",  // system 1080.0 s
    "d7b05da34179f42847651253312f306535bd6e163d82d8c5a7c539e765c31534",  // system 1200.0 s
    "da63c94552e753a8aec48ab70edd5987a324cd526ef17163d3d8043686593ce7",  // system 1320.0 s
    "9ad0b28da3eb90ac80085f77d02a19b34e49af5b9322f663427a0a9bc82f0cd7",  // system 1440.0 s
    "67e1b3478496e551f01ccc3c9f0e92c75dd17e67d9824a48e28304c07587ac71",  // system 1560.0 s
    "de4ac3ea32ae7181146925b6e2e1af663dbfec2caa7a7cf9443304772a050a03",  // system 1680.0 s
    "cadc04428c673eb452431e731d8f09ca8682af99268cd8965b8d66fba178ecd8",  // system 1800.0 s
    "0dc3c9be5575ca18f95b7fc958a25a42e461fdf09a68902e677baee9508ce862",  // system 1920.0 s
    "02e820306fa7107e5c96e0a78822e5acf91c58dd9149787a52331ca9b22634d7",  // system 2040.0 s
    "0815f1b860394262add1829d6a7192c9445af0a5f6744a32bd1fd439e440aa4b",  // system 2160.0 s
    "2e99d2b61c56f28ffb3cc2cb45ffd0f3541c6cc196cdd43f57748e02c40c09fd",  // system 2280.0 s
    "91910c579f90a04b3073cddd4112aa8a616f66b649591dcbc111455cf77e8a30",  // system 2400.0 s
    "15785814a81e323dd9a750da6cb6ff7f2e8938e786e11db367ed6c8f1a161ca7",  // system 2520.0 s
    "f0ddcdf8f77ad22fb89a0ef7b6c6cf44d85e08426fe12088dc82fab10d57a8ca",  // system 2640.0 s
    "a65f27c150fc582bf25076f13ceacc134f8c36e60518e618f5c41dbab49a46a0",  // system 2760.0 s
    "5db736e260aa9eb9fd63d86d7d538a921910fb28748cd519c5df54cc2fb7a6de",  // system 2880.0 s
    "1aa8f2368bbdf090d059eacf8a50f02a67c31d17849323231aa411901780e1b7",  // system 3000.0 s
    "ac00342f7ec346d2a8c88570dbd5ecc5a628bd094d4ca873d68989fe99e2854c",  // system 3120.0 s
    "db9ef4e08be624504d1f44e32677cda59dbc117f41acea17e71a517a7aef1fab",  // system 3240.0 s
    "cd791d1ca4348af46b43a35b27bdb07d67ddaf3e61473e7ebb40ff03c6c41527",  // system 3360.0 s
    "ad7241b1f6d57085c0d469d10c7d2cdc8cd777f3e1ede9dd0bf2417d7403b029",  // system 3480.0 s
};

TEST(BodiesTest, EveryBodyOfAOneHourMeetingIsUnchanged) {
  ASSERT_GE(sodium_init(), 0);
  test::TempHome home;
  auto folder = home.root() / "meeting";
  write_meeting(folder);

  SummingBackend backend;
  std::vector<std::uint64_t> reported;
  auto segments =
      transcribe_folder(folder, "tok", TermList{"회의", "예산"},
                        [&](std::uint64_t done, std::uint64_t) { reported.push_back(done); });
  ASSERT_TRUE(segments) << segments.error().full();
  std::vector<std::string> sums = backend.sums();
  ASSERT_EQ(sums.size(), kBodySums.size());
  EXPECT_EQ(reported.size(), sums.size() + 1);

  // Four pieces are in flight at once, so bodies of one chunk may arrive in any order; chunks
  // arrive one after another.
  for (std::size_t first = 0; first < sums.size(); first += 4) {
    std::size_t last = std::min(first + 4, sums.size());
    std::vector<std::string> got(sums.begin() + first, sums.begin() + last);
    std::vector<std::string> want(kBodySums.begin() + first, kBodySums.begin() + last);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "chunk starting at piece " << first;
  }
}

}  // namespace
}  // namespace talvenix::processing
