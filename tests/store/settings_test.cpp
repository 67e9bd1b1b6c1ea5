#include "store/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "store/folders.hpp"
#include "store/store_env.hpp"
#include "support/settings_tool.hpp"

namespace talvenix::store {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public test::StoreTest {
 protected:
  fs::path file() const { return config_ / "org.brevinostal.talvenix" / "settings.json"; }
  fs::path key_file() const { return data_ / "Talvenix" / "token.key"; }
};

TEST_F(SettingsTest, PathIsTheConfigFolderElseTheDataRoot) {
  EXPECT_EQ(settings_path(), file());
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(settings_path(), home_ / ".config" / "org.brevinostal.talvenix" / "settings.json");
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(settings_path(), fs::path("Talvenix") / "settings.json");
  // With no configuration folder the file lives in the (relative) data root.
  ASSERT_TRUE(save_settings(Settings{"", "a@b", "g"}));
  EXPECT_EQ(read(root_ / "Talvenix" / "settings.json"),
            R"({"token":"","email":"a@b","glossary":"g"})");
  EXPECT_EQ(load_settings(), (Settings{"", "a@b", "g"}));
}

TEST_F(SettingsTest, ReadingCases) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    Settings settings;
  };
  const Settings empty{};
  const std::vector<Case> cases = {
      {std::nullopt, empty},
      {"", empty},
      {"{}", empty},
      {" \n{}\n ", empty},
      {R"({"glossary":"용어"})", Settings{"", "", "용어"}},
      {R"({"token":"clear","email":"e@x","glossary":"g"})", Settings{"clear", "e@x", "g"}},
      {R"({"token":null,"email":"e","glossary":"g"})", empty},
      {R"({"token":5,"email":"e","glossary":"g"})", empty},
      {R"({"token":"t","email":"e","glossary":"g","fourth":[1,2]})", Settings{"t", "e", "g"}},
      {R"({"token":"t","token":"t","glossary":"g"})", empty},
      {R"(["t","e"])", Settings{"t", "e", ""}},
      {R"([])", empty},
      {R"(["t","e","g"])", Settings{"t", "e", "g"}},
      {R"(["t","e","g","x"])", empty},
      {"\xEF\xBB\xBF{\"glossary\":\"g\"}", empty},
      {R"({"glossary":"g"} trailing)", empty},
      {R"({"glossary":"g")", empty},
      {R"("just text")", empty},
  };
  for (const auto& c : cases) {
    fs::remove(file());
    if (c.file) write(file(), *c.file);
    EXPECT_EQ(load_settings(), c.settings) << testing::PrintToString(c.file.value_or("<none>"));
  }
}

TEST_F(SettingsTest, SaveWritesOneCompactLineAndReadsBack) {
  const std::vector<Settings> cases = {
      {"", "", ""},
      {"tok\"en\\", "사용자@brevinostal.com", "용어1\n용어2\r\n\"따옴표\"\t\\"},
      {"ya29.a0Af-x_y", "e", std::string("ctrl\x01\x1f", 6)},
  };
  for (const auto& s : cases) {
    ASSERT_TRUE(save_settings(s));
    EXPECT_EQ(load_settings(), s);
    std::string text = read(file());
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    if (!s.token.empty()) {
      EXPECT_EQ(text.find(s.token), std::string::npos) << "token in clear";
    }
  }
  ASSERT_TRUE(save_settings(Settings{"", "e@x", "줄1\n줄2"}));
  EXPECT_EQ(read(file()), R"({"token":"","email":"e@x","glossary":"줄1\n줄2"})");
}

TEST_F(SettingsTest, TokenIsSealedWithAPrivateKeyFile) {
  ASSERT_TRUE(save_settings(Settings{"secret-token", "e", "g"}));
  std::string text = read(file());
  EXPECT_TRUE(text.starts_with(R"({"token":"talvenix-sealed-v1:)")) << text;
  EXPECT_TRUE(text.ends_with(R"(","email":"e","glossary":"g"})")) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0) << "no Secret Service here: the key file is used";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // A second save seals anew (fresh nonce) with the same key.
  ASSERT_TRUE(save_settings(Settings{"secret-token", "e", "g"}));
  EXPECT_NE(read(file()), text);
  EXPECT_EQ(load_settings().token, "secret-token");
}

TEST_F(SettingsTest, ClearTokenIsReadAndSealedAtTheNextSave) {
  write(file(), R"({"token":"plain-token","email":"e","glossary":"g"})");
  Settings s = load_settings();
  EXPECT_EQ(s, (Settings{"plain-token", "e", "g"}));
  s.glossary = "new";
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read(file()).find("plain-token"), std::string::npos);
  EXPECT_EQ(load_settings(), (Settings{"plain-token", "e", "new"}));
}

TEST_F(SettingsTest, SealedTokenThatCannotBeOpenedReadsAsSignedOut) {
  ASSERT_TRUE(save_settings(Settings{"secret-token", "e", "g"}));
  const std::string sealed = read(file());
  // Another user's key (or a copied file): the token is gone, the other fields stay. No keyring
  // answers here, and one may hold its key: the sealed value is kept for the next save.
  fs::remove(key_file());
  Settings unopened = load_settings();
  EXPECT_EQ((Settings{unopened.token, unopened.email, unopened.glossary}),
            (Settings{"", "e", "g"}));
  EXPECT_EQ(R"({"token":")" + unopened.unopened_token + R"(","email":"e","glossary":"g"})", sealed);
  write(file(), sealed);
  for (std::string broken :
       {R"({"token":"talvenix-sealed-v1:","email":"e","glossary":"g"})",
        R"({"token":"talvenix-sealed-v1:!!notbase64","email":"e","glossary":"g"})",
        R"({"token":"talvenix-sealed-v1:AAAA","email":"e","glossary":"g"})"}) {
    write(file(), broken);
    EXPECT_EQ(load_settings(), (Settings{"", "e", "g"})) << broken;
  }
}

TEST_F(SettingsTest, TamperedSealIsRefused) {
  ASSERT_TRUE(save_settings(Settings{"secret-token", "e", "g"}));
  std::string text = read(file());
  std::size_t at = std::string(R"({"token":"talvenix-sealed-v1:)").size() + 10;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  write(file(), text);
  EXPECT_EQ(load_settings().token, "");
}

TEST_F(SettingsTest, SaveErrorNamesTheFileBesideTheFileSystemText) {
  write(root_ / "not a folder", "x");
  env_.set("XDG_CONFIG_HOME", (root_ / "not a folder").string());
  auto saved = save_settings(Settings{"", "e", "g"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), "설정 파일에 쓸 수 없음 (" + settings_path().string() +
                                      ": Not a directory (os error 20))");
  // A folder whose file cannot be replaced: settings.json is a folder.
  env_.set("XDG_CONFIG_HOME", config_.string());
  fs::create_directories(file() / "inside");
  saved = update_settings([](StoredSettings& s) { s.glossary = "g"; });
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().full().starts_with("설정 파일에 쓸 수 없음 (" + file().string() + ": "))
      << saved.error().full();
  EXPECT_EQ(saved.error().chain().size(), 1u);
}

TEST_F(SettingsTest, NoKeyMeansNoSaveRatherThanAClearToken) {
  ASSERT_TRUE(save_settings(Settings{"", "e", "before"}));
  write(root_ / "plain", "x");
  env_.set("XDG_DATA_HOME", (root_ / "plain").string());  // the key file cannot be made
  auto saved = save_settings(Settings{"secret-token", "e", "after"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().full(), "Not a directory (os error 20)");
  EXPECT_EQ(read(file()), R"({"token":"","email":"e","glossary":"before"})");
}

TEST_F(SettingsTest, OddSettingsFilesReadAsEmptyWithoutBlocking) {
  ASSERT_TRUE(save_settings(Settings{"", "e", "g"}));
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(load_settings(), Settings{}) << "a FIFO";
  fs::remove(file());
  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(load_settings(), Settings{}) << "a link to /dev/zero";
  fs::remove(file());
  write(file(), R"({"email":"e","glossary":")" + std::string(16u << 20, 'g') + "\"}");
  EXPECT_EQ(load_settings(), Settings{}) << "over 16 MiB";
}

// A settings.json that is a link (kept in a dotfiles folder, say) stays a link; its target gets
// the new record.
TEST_F(SettingsTest, SaveWritesThroughALinkedSettingsFile) {
  fs::create_directories(file().parent_path());
  write(root_ / "dotfiles" / "talvenix.json", R"({"token":"","email":"old","glossary":""})");
  fs::create_symlink("../../dotfiles/talvenix.json", file());
  ASSERT_TRUE(save_settings(Settings{"tok", "new@x", "용어"}));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(load_settings(), (Settings{"tok", "new@x", "용어"}));
  EXPECT_TRUE(read(root_ / "dotfiles" / "talvenix.json").starts_with(R"({"token":"talvenix-)"));
  for (const auto& folder : {file().parent_path(), root_ / "dotfiles"}) {
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(SettingsTest, LoadRacingSavesNeverSeesAnEmptyRecord) {
  ASSERT_TRUE(save_settings(Settings{"tok", "e@x", "base"}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 80 && !stop; ++i)
        (void)save_settings(Settings{"tok", "e@x", std::string(2000 * (w + 1), 'g')});
    });
  }
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    Settings s = load_settings();
    if (s.token != "tok" || s.email != "e@x" || s.glossary.empty()) ++lost;
  }
  stop = true;
  for (auto& t : writers)
    t.join();
  EXPECT_EQ(lost, 0);
}

// Threads of this process and another copy of the program change settings.json at once, each
// its own way: no change is lost, and fields nobody changed stay.
TEST_F(SettingsTest, ChangesAtOnceFromThreadsAndAnotherCopyAreAllKept) {
  ASSERT_TRUE(save_settings(Settings{"tok", "e@x", ""}));
  constexpr int kEach = 40;
  std::string other_copy;
  std::thread copy([&] {
    other_copy = test::run_settings_tool({"append", "c", std::to_string(kEach)});
  });
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (char mark : {'a', 'b'}) {
    threads.emplace_back([&, mark] {
      for (int i = 0; i < kEach; ++i)
        if (!update_settings([&](StoredSettings& s) { s.glossary += mark; })) ++failed;
    });
  }
  for (auto& t : threads)
    t.join();
  copy.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(other_copy.find("exit "), std::string::npos) << other_copy;
  Settings after = load_settings();
  EXPECT_EQ(after.token, "tok");
  EXPECT_EQ(after.email, "e@x");
  for (char mark : {'a', 'b', 'c'})
    EXPECT_EQ(std::count(after.glossary.begin(), after.glossary.end(), mark), kEach) << mark;
}

// A change that leaves the token alone writes the sealed text back as it is (no key needed), and
// a clear token from an older file is sealed on the way once a key is at hand.
TEST_F(SettingsTest, AChangeKeepsTheStoredTokenAsItIs) {
  ASSERT_TRUE(save_settings(Settings{"secret-token", "e", "g"}));
  const StoredSettings before = load_stored_settings();
  ASSERT_TRUE(before.token.starts_with("talvenix-sealed-v1:"));
  fs::remove(key_file());  // no key at all now
  ASSERT_TRUE(update_settings([](StoredSettings& s) { s.glossary = "new"; }));
  EXPECT_EQ(load_stored_settings(), (StoredSettings{before.token, "e", "new"}));

  write(file(), R"({"token":"plain-token","email":"e","glossary":"g"})");
  ASSERT_TRUE(update_settings([](StoredSettings& s) { s.email = "f"; }));
  EXPECT_EQ(load_stored_settings().token, "plain-token") << "no key at hand: left as it was";
  ASSERT_TRUE(save_settings(Settings{"other", "e", "g"}));  // makes a key file
  write(file(), R"({"token":"plain-token","email":"e","glossary":"g"})");
  ASSERT_TRUE(update_settings([](StoredSettings& s) { s.email = "f"; }));
  EXPECT_EQ(read(file()).find("plain-token"), std::string::npos);
  EXPECT_EQ(load_settings(), (Settings{"plain-token", "f", "g"}));
}

// Another copy stopped (SIGSTOP, a debugger) while it holds the settings lock: every change of
// this process, from any thread, gives up with a text naming the file instead of waiting for it,
// and the file stays as it was. Once that copy is gone, changes go through again.
TEST_F(SettingsTest, ALockHeldByAStoppedCopyEndsEveryChangeWithAnErrorNamingTheFile) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(save_settings(Settings{"", "e@x", "before"}));
  const std::string before = read(file());
  const std::string locked = "설정 파일이 5초 동안 잠겨 있어 쓸 수 없음 (" + file().string() + ")";
  {
    // Declared first, so that the holder goes first when an assertion ends the test early.
    std::future<Result<void>> first, second;
    test::StoppedLockHolder holder;
    // Two at once: the second waits for the first's process lock, within the same bound.
    first = std::async(std::launch::async, [] {
      return update_settings([](StoredSettings& s) { s.glossary = "after"; });
    });
    second = std::async(std::launch::async, [] { return save_settings(Settings{"", "", ""}); });
    ASSERT_EQ(first.wait_for(120s), std::future_status::ready) << "the change never ended";
    ASSERT_EQ(second.wait_for(120s), std::future_status::ready) << "the save never ended";
    for (const Result<void>& r : {first.get(), second.get()}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), locked);
    }
    EXPECT_EQ(read(file()), before);
  }
  ASSERT_TRUE(update_settings([](StoredSettings& s) { s.glossary = "after"; }));
  EXPECT_EQ(load_settings(), (Settings{"", "e@x", "after"}));
}

}  // namespace
}  // namespace talvenix::store
