// The sound-server fixture itself: other test programs rely on its defaults.
#include "support/sound_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace talvenix::test {
namespace {

// Checks the defaults other tests rely on: sink "speakers", source "mic", playback into the
// microphone, and a stop that leaves no process.
TEST(SoundServer, ServesTheDefaultsPlaysAndStopsByPid) {
  auto server = SoundServer::start();
  ASSERT_TRUE(server) << server.error().full();
  auto& s = **server;

  auto info = s.pactl({"info"});
  ASSERT_TRUE(info) << info.error().full();
  EXPECT_NE(info->find("Default Sink: speakers"), std::string::npos) << *info;
  EXPECT_NE(info->find("Default Source: mic"), std::string::npos) << *info;

  ASSERT_TRUE(make_tone(s.runtime_dir() / "tone.wav", 440.0, 0.3));
  auto played = s.play(SoundServer::Target::microphone, s.runtime_dir() / "tone.wav");
  EXPECT_TRUE(played) << played.error().full();

  const pid_t pid = s.pid();
  s.stop();
  EXPECT_FALSE(s.running());
  // Signal 0 only tests whether the pid exists, and a zombie still does, so a failure here shows
  // the process was also reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

// With no microphone, the server's default source falls back to the monitor of the "speakers"
// sink, which must keep the sink's format.
TEST(SoundServer, WithoutMicrophoneTheDefaultSourceIsTheMonitor) {
  auto server = SoundServer::start({.speakers = {"float32le", 44100, 6}, .with_microphone = false});
  ASSERT_TRUE(server) << server.error().full();
  auto sources = (*server)->pactl({"list", "short", "sources"});
  ASSERT_TRUE(sources) << sources.error().full();
  // PipeWire names itself as every device's driver.
  const char* driver =
      (*server)->kind() == SoundServerKind::pipewire ? "PipeWire" : "module-null-sink.c";
  // pactl's short list is tab-separated: the source name, its driver, then format, channels and
  // rate.
  EXPECT_NE(sources->find(std::string("speakers.monitor\t") + driver + "\tfloat32le 6ch 44100Hz"),
            std::string::npos)
      << *sources;
  auto info = (*server)->pactl({"info"});
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Default Source: speakers.monitor"), std::string::npos) << *info;
}

}  // namespace
}  // namespace talvenix::test
