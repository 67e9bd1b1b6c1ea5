// The page as the program's own window draws it (WebKitGTK under Xvfb), with realistic meetings
// on disk: to-dos, list lines, pane heads and fonts, in light and dark mode, wide and narrow.
// The measurements are the ones the Chromium tests take (tests/ui/probes.js).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "config/window_driver.hpp"
#include "support/test_backend.hpp"

namespace talvenix::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which is what
// SetUp's check on the probes script catches.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Fixtures, the probes script and the ui/ style sheets are all read relative to this folder:
// TALVENIX_SOURCE_DIR when set, otherwise the current directory.
fs::path source_dir() {
  const char* dir = std::getenv("TALVENIX_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(".");
}

// Creates the artifact folder on every call, so a screenshot path is always writable; falls back
// to the current directory when TALVENIX_UI_ARTIFACTS is unset.
std::string artifact(const std::string& name) {
  const char* dir = std::getenv("TALVENIX_UI_ARTIFACTS");
  const fs::path folder = dir ? fs::path(dir) : fs::path(".");
  fs::create_directories(folder);
  return (folder / name).string();
}

// One meeting as the program finds it on disk: the first seven fields go into meta.json, the last
// two become files of their own.
struct Meeting {
  std::string id;
  std::string title;
  std::string started;
  int seconds;
  std::string status;
  std::string stage;
  std::string error;
  std::string minutes;     // 회의록.md, none when empty
  std::string transcript;  // 받아쓰기.txt, none when empty
};

// The folder is named by the id under `root`; an empty minutes or transcript text means that file
// is not written at all, so the page sees a meeting without it.
void write_meeting(const fs::path& root, const Meeting& m) {
  const fs::path folder = root / m.id;
  fs::create_directories(folder);
  json meta = {{"id", m.id},           {"title", m.title},         {"started", m.started},
               {"seconds", m.seconds}, {"status", m.status},       {"stage", m.stage},
               {"error", m.error},     {"warnings", json::array()}};
  std::ofstream(folder / "meta.json") << meta.dump(2);
  if (!m.minutes.empty()) std::ofstream(folder / "회의록.md", std::ios::binary) << m.minutes;
  if (!m.transcript.empty())
    std::ofstream(folder / "받아쓰기.txt", std::ios::binary) << m.transcript;
}

// Inclusive on both ends: near(10, 11, 1) holds.
bool near(double a, double b, double within) {
  return std::abs(a - b) <= within;
}

// What every drawing of the page must hold: list items one height with their tag beside the
// date, the clock in a face its family list names (not a serif fallback) with even digits.
void check_drawn(const json& d, const std::string& where) {
  SCOPED_TRACE(where);
  std::set<double> heights;
  for (const auto& i : d["list"]) {
    // Heights are rounded to the nearest half pixel before going into the set, so sub-pixel noise
    // merges: 52.3 and 52.4 both become 52.5.
    heights.insert(std::round(i["height"].get<double>() * 2) / 2);
    EXPECT_LE(i["line"]["height"].get<double>(), i["lineHeight"].get<double>() + 1) << i.dump();
    // Items without a tag skip the tag checks but still count toward the one-height rule.
    if (i["tag"].is_null()) continue;
    EXPECT_GE(i["tag"]["top"].get<double>(), i["line"]["top"].get<double>() - 1) << i.dump();
    EXPECT_LE(i["tag"]["bottom"].get<double>(), i["line"]["bottom"].get<double>() + 1) << i.dump();
    EXPECT_LE(i["tag"]["right"].get<double>(), i["right"].get<double>() + 0.5) << i.dump();
  }
  // Exactly one distinct height is required; an empty list gives zero and fails too.
  EXPECT_EQ(heights.size(), 1u) << d["list"].dump();

  const json& clock = d["clock"];
  ASSERT_FALSE(clock["present"].empty()) << clock.dump();
  // Matching the first present face's width and differing from serif's shows the clock uses a face
  // from its own family list; a single digit width means every digit is equally wide.
  EXPECT_EQ(clock["width"], clock["firstPresentWidth"]) << clock.dump();
  EXPECT_NE(clock["width"], clock["serifWidth"]) << clock.dump();
  EXPECT_EQ(clock["digitWidths"].size(), 1u) << clock.dump();
  for (const char* f : {"text", "card"})
    EXPECT_NE(d[f]["width"], d[f]["serifWidth"]) << d[f].dump();
}

// To-dos: the box before the text, the text one flow with its bold runs inline, wrapped lines
// under the first.
void check_todos(const json& d, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(d["todos"].size(), 5u);
  std::size_t most_lines = 0;
  for (const auto& t : d["todos"]) {
    SCOPED_TRACE(t["text"].get<std::string>());
    EXPECT_TRUE(t["bold"].get<bool>());
    EXPECT_TRUE(t["inOrder"].get<bool>()) << t.dump();
    // Bold runs must sit inline: any gap wider than 6 px between pieces of the text fails.
    EXPECT_LT(t["widestGap"].get<double>(), 6) << t.dump();
    const json& lines = t["lines"];
    ASSERT_FALSE(lines.empty());
    // The largest line count is kept so that at least one to-do is proven to wrap (checked after
    // the loop).
    most_lines = std::max(most_lines, lines.size());
    for (const auto& line : lines)
      EXPECT_TRUE(near(line["left"], lines[0]["left"], 1)) << t.dump();
    ASSERT_FALSE(t["box"].is_null()) << t.dump();
    const json& box = t["box"];
    // The box is 14 by 14, flush with the minutes' left edge, at least 4 px before the text, and
    // centred on the first line within 2.5 px.
    EXPECT_EQ(box["width"], 14);
    EXPECT_EQ(box["height"], 14);
    EXPECT_TRUE(near(box["left"], t["md"]["left"], 1)) << t.dump();
    EXPECT_LE(box["right"].get<double>() + 4, lines[0]["left"].get<double>()) << t.dump();
    const double box_mid = (box["top"].get<double>() + box["bottom"].get<double>()) / 2;
    const double line_mid = (lines[0]["top"].get<double>() + lines[0]["bottom"].get<double>()) / 2;
    EXPECT_TRUE(near(box_mid, line_mid, 2.5)) << t.dump();
  }
  EXPECT_GE(most_lines, 2u);
}

void check_heads_level(const json& d, const std::string& where) {
  SCOPED_TRACE(where);
  // Only the first two panes are compared; both must be visible, which holds only in the wide
  // layout.
  const json& a = d["panes"][0];
  const json& b = d["panes"][1];
  ASSERT_TRUE(a["visible"].get<bool>() && b["visible"].get<bool>()) << d["panes"].dump();
  // Heads, labels and bodies of the two panes must line up within half a pixel.
  for (const char* part : {"head", "label"})
    for (const char* edge : {"top", "bottom"})
      EXPECT_TRUE(near(a[part][edge], b[part][edge], 0.5)) << part << " " << edge << d["panes"];
  EXPECT_TRUE(near(a["body"]["top"], b["body"]["top"], 0.5)) << d["panes"].dump();
}

// The parameter is the colour scheme, "light" or "dark".
class WindowLayoutTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* program = std::getenv("TALVENIX_PROGRAM");
    ASSERT_NE(program, nullptr);
    probes = read_text(source_dir() / "tests/ui/probes.js");
    ASSERT_FALSE(probes.empty());
    const std::string minutes = read_text(source_dir() / "tests/ui/fixtures/minutes.md");
    const std::string transcript = read_text(source_dir() / "tests/ui/fixtures/transcript.txt");

    // A settings file with a token is written before the window starts; the readiness wait below
    // expects #setup hidden.
    fs::create_directories(home.settings_folder());
    std::ofstream(home.settings_folder() / "settings.json")
        << R"({"token":"test-token","email":"tester@brevinostal.com","glossary":""})";
    const fs::path root = fs::path(home.documents()) / "Talvenix";
    // The four meetings here are why the wait expects exactly four list items; the one left
    // "processing" is the one start-up turns into a failure.
    for (const Meeting& m : {
             Meeting{"2026-03-05 0930 주간 운영 회의", "주간 운영 회의",
                     "2026-03-05T09:30:00+09:00", 1830, "done", "", "", minutes, transcript},
             // Left processing by a program that ended: start-up marks it failed.
             Meeting{"2026-03-04 1400 예산 검토", "예산 검토", "2026-03-04T14:00:00+09:00", 2890,
                     "processing", "받아쓰는 중", "", "", ""},
             Meeting{"2026-03-02 2359", "", "2026-03-02T23:59:00+09:00", 42, "error",
                     "받아쓰기 실패", "04:00 조각 받아쓰기: HTTP 503 Service Unavailable", "", ""},
             Meeting{"2026-03-01 1000 회의록만 남은 회의", "회의록만 남은 회의",
                     "2026-03-01T10:00:00+09:00", 600, "done", "", "",
                     "# 회의록만 남은 회의\n\n- [ ] **초청장** 보내기\n", ""},
         })
      write_meeting(root, m);

    // The backend answers both the API and the sign-in origin, and TZ is fixed so the start times
    // render the same on any machine.
    auto env = home.environment();
    env["DISPLAY"] = display.name();
    env["TALVENIX_BACKEND_URL"] = backend.base_url();
    env["TALVENIX_AUTH_ORIGIN"] = backend.base_url();
    env["TZ"] = "Asia/Seoul";
    // A dark parameter sets the GTK theme; the check at the end of SetUp proves the page sees it
    // through prefers-color-scheme.
    if (GetParam() == "dark") env["GTK_THEME"] = "Adwaita:dark";
    session = std::make_unique<WindowSession>(program, env, home.root().string());
    // On time-out the message shows the item count, whether setup is hidden and the list's text.
    ASSERT_TRUE(
        session->wait_until("return document.readyState === 'complete' && !!window.shell && "
                            "document.querySelectorAll('#list .item').length === 4 && "
                            "document.getElementById('setup').hidden && "
                            "document.getElementById('ver').textContent !== ''",
                            20s))
        << session
               ->execute(
                   "return [document.querySelectorAll('#list .item').length, "
                   "document.getElementById('setup').hidden, "
                   "document.getElementById('list').textContent]")
               .dump();
    ASSERT_EQ(session->execute("return matchMedia('(prefers-color-scheme: dark)').matches"),
              GetParam() == "dark");
  }

  void TearDown() override {
    // Errors while taking the failure screenshot are swallowed so that TearDown never throws.
    if (HasFailure() && session) {
      try {
        session->screenshot(artifact("window-failed-" + GetParam() + ".png"));
      } catch (...) {
      }
    }
  }

  // probes.js holds a function expression; wrapping it in parentheses and calling it returns its
  // measurements.
  json measure() { return session->execute("return (" + probes + ")()"); }

  void select(const std::string& id, const std::string& ready) {
    // The id and the ready selector are JSON-encoded into the script so that quotes and Korean
    // text stay literal strings.
    session->click(session->find_element("#list .item[data-id=\"" + id + "\"]"));
    ASSERT_TRUE(session->wait_until(
        "return document.querySelector('#list .sel')?.dataset.id === " + json(id).dump() +
            " && !!document.querySelector(" + json(ready).dump() + ")",
        10s))
        << id;
  }

  // Resizes the window and waits until the page has the width.
  void resize(int width, int height) {
    // The window rect sets the outer size, so the wait is on the page's own innerWidth reaching
    // the asked width.
    session->set_window_rect(width, height);
    ASSERT_TRUE(session->wait_until("return innerWidth === " + std::to_string(width), 10s))
        << session->execute("return innerWidth").dump();
  }

  // Members are destroyed in reverse order, so the session ends before the backend, the display
  // and the temporary home it depends on.
  TempHome home{TempHome::Use::children_only, "talvenix-window"};
  VirtualDisplay display;
  test::TestBackend backend;
  std::unique_ptr<WindowSession> session;
  std::string probes;
};

// The families of a style sheet's first "font: SIZE ..." declaration.
std::string source_stack(const std::string& css, const std::string& size) {
  // For "font: 14px/1.6 A, B;" and size "14px/1.6" this returns "A, B"; no declaration gives an
  // empty string, and no ';' takes the rest of the text.
  const std::string start = "font: " + size + " ";
  auto at = css.find(start);
  if (at == std::string::npos) return {};
  at += start.size();
  return css.substr(at, css.find(';', at) - at);
}

// Texts drawn on a canvas and set in the page with the font stack the window was served and with
// the stack of the ui/ sources (the other platforms' order): the same glyphs, pixel for pixel.
TEST_P(WindowLayoutTest, TheServedFontStacksDrawAsTheSourceStacksDo) {
  // The stacks the window was actually served, as the computed styles report them.
  const json stacks = session->execute(
      "return {text: getComputedStyle(document.body).fontFamily,"
      " card: getComputedStyle(document.querySelector('.bn-login')).fontFamily}");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text", source_stack(read_text(source_dir() / "ui/style.css"), "14px/1.6")},
      {"card", source_stack(read_text(source_dir() / "ui/bn-login.css"), "15px/1.6")}};
  for (const auto& [where, source] : cases) {
    SCOPED_TRACE(where);
    ASSERT_FALSE(source.empty());
    // Draws the text for 3 weights by 5 sizes, 15 cases in all, in each stack, hashing the canvas
    // alpha and measuring a span's width; `parsed` is false when the canvas kept its default font.
    const json drawn = session->execute(R"(
      const [served, source] = arguments;
      const text = '주간 운영 회의 · 3월 5일 09:30 · 31분 Talvenix QXVR 새빛마을 ✓ 1/8 @brevinostal.com';
      const draw = (font) => {
        const c = document.createElement('canvas');
        c.width = 1200; c.height = 48;
        const g = c.getContext('2d');
        g.font = font;
        const parsed = g.font !== '10px sans-serif';
        g.textBaseline = 'top';
        g.fillText(text, 2, 6);
        const d = g.getImageData(0, 0, c.width, c.height).data;
        let hash = 0;
        for (let i = 3; i < d.length; i += 4) hash = (Math.imul(hash, 31) + d[i]) >>> 0;
        const span = document.createElement('span');
        span.style.font = font;
        span.textContent = text;
        document.body.append(span);
        const width = span.getBoundingClientRect().width;
        span.remove();
        return {parsed, hash, width};
      };
      const out = [];
      for (const weight of [400, 600, 700])
        for (const size of [13, 14, 15, 18, 22]) {
          const f = (stack) => `${weight} ${size}px ${stack}`;
          out.push({font: f(''), served: draw(f(served)), source: draw(f(source)),
                    serif: draw(f('serif'))});
        }
      return out;)",
                                        json::array({stacks[where], source}));
    ASSERT_EQ(drawn.size(), 15u);
    for (const auto& d : drawn) {
      EXPECT_TRUE(d["served"]["parsed"].get<bool>()) << d.dump();
      // Served and source stacks must agree on parsing, pixels and width for every weight and
      // size.
      EXPECT_EQ(d["served"], d["source"]) << d["font"];
      // The comparison sees a change of face.
      EXPECT_NE(d["served"]["hash"], d["serif"]["hash"]) << d["font"];
    }
  }
}

TEST_P(WindowLayoutTest, MinutesListAndFontsAsDrawnWideAndNarrow) {
  const std::string scheme = GetParam();
  // Wide when at least 760 px remain beside 260: 1280 leaves 1020 and is wide, 600 leaves 340 and
  // is narrow, so pane heads are compared only at 1280.
  for (const int width : {1280, 600}) {
    const std::string where = scheme + " " + std::to_string(width);
    resize(width, 800);
    const bool wide = width - 260 >= 760;

    // Waiting for a to-do item ensures the minutes have rendered before measuring.
    select("2026-03-05 0930 주간 운영 회의", "#detail .md li.todo");
    json d = measure();
    check_drawn(d, where);
    check_todos(d, where);
    if (wide) check_heads_level(d, where);
    session->screenshot(
        artifact("window-minutes-" + std::to_string(width) + "-" + scheme + ".png"));

    // Minutes without a transcript: the transcript pane shows no tools in wide mode.
    select("2026-03-01 1000 회의록만 남은 회의", "#detail .md li.todo");
    d = measure();
    if (wide) {
      // The transcript pane of a meeting without a transcript must show zero tools.
      EXPECT_EQ(d["panes"][1]["tools"], 0) << where;
      check_heads_level(d, where + " (no transcript)");
    }

    // The failed runs: the one on disk and the one start-up repaired.
    select("2026-03-02 2359", "#detail .state .err");
    d = measure();
    check_drawn(d, where + " (error)");
    EXPECT_EQ(d["state"]["line"], "받아쓰기 실패");
    session->screenshot(artifact("window-error-" + std::to_string(width) + "-" + scheme + ".png"));
    // The meeting left "processing" on disk shows the repaired failure text once start-up has
    // handled it.
    select("2026-03-04 1400 예산 검토", "#detail .state .err");
    EXPECT_EQ(measure()["state"]["line"], "정리 안 됨");
  }
}

// Test names carry the scheme as their suffix.
INSTANTIATE_TEST_SUITE_P(Schemes, WindowLayoutTest, ::testing::Values("light", "dark"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace talvenix::test
