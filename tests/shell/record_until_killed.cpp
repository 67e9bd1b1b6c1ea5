// Records one meeting as the program does while it runs (the record says "recording", the capture
// writes mic.wav and system.wav into the meeting's folder), prints "ready" once both deliver sound,
// and waits to be killed. Usage: talvenix-record-until-killed <meeting id>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "capture/capture.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"

// The steady clock, which the test that kills this process reads too.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int main(int argc, char** argv) {
  using namespace talvenix;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <meeting id>\n", argv[0]);
    return 2;
  }
  store::Meta meta{.id = argv[1],
                   .title = "",
                   .started = "2026-12-16T10:00:00+09:00",
                   .seconds = 0,
                   .status = "recording",
                   .stage = "",
                   .error = "",
                   .warnings = {}};
  auto handle = capture::start_capture(store::meeting_dir(meta.id));
  if (!handle) {
    std::fprintf(stderr, "start: %s\n", handle.error().full().c_str());
    return 1;
  }
  store::write_meta(meta);
  // The recordings' time starts here; a source that starts late is led in with silence.
  std::printf("started %lld\n", now_ns());
  std::fflush(stdout);
  // "sounding" once both sources deliver: an idle source may send its first block a while after
  // its stream is up, and a kill before that has nothing on disk to keep.
  for (int i = 0; i < 1500; ++i) {
    if (handle->levels->written[0].load() > 0 && handle->levels->written[1].load() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("sounding %lld\n", now_ns());
  std::fflush(stdout);
  for (;;)
    ::pause();
}
