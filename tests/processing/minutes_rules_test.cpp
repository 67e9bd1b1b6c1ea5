// Minutes: the to-do sections, dates and titles read from minutes, the request body and reply
// record, and the choice of the previous meeting among real meeting folders.
#include <gtest/gtest.h>

#include "meeting_fixture.hpp"
#include "processing/minutes.hpp"
#include "store/folders.hpp"
#include "store/meta.hpp"

namespace talvenix::processing {
namespace {

using Items = std::vector<std::string>;

// Only a line that is exactly ## 할 일, give or take trailing spaces and a CR, opens a to-do
// section. A later ## heading with text, such as ## 결정, closes it; a bare ##, a # heading or an
// indented ## does not. An item is a line whose left-trimmed form starts with "- ", kept trimmed
// at both ends, so "-A" and "-" are dropped and "- " becomes "-". A second 할 일 section adds to the
// first, and lines before any section are ignored.
TEST(ActionItems, Table) {
  struct Case {
    std::string minutes;
    Items items;
  } cases[] = {
      {"## 할 일\n- [ ] A\n  - B  \n## 결정\n- C", {"- [ ] A", "- B"}},
      {"## 할 일   \r\n- A\r\n", {"- A"}},
      {"##할 일\n- A", {}},
      {"### 할 일\n- A", {}},
      {"# 할 일\n- A", {}},
      {" ## 할 일\n- A", {}},
      {"## 할 일\n- A\n##\n- B\n# 제목\n- C\n ## 다른\n- D", {"- A", "- B", "- C", "- D"}},
      {"## 할 일\n-A\n-\n- \n\t- x", {"-", "- x"}},
      {"## 할 일\n- A\n## 결정\n- B\n## 할 일\n- C", {"- A", "- C"}},
      {"- A\n## 할 일", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(action_items(c.minutes), c.items) << c.minutes;
}

// The date part is the first ten bytes, kept only when the text has ten bytes and the tenth ends a
// UTF-8 character; the bytes are not checked to be digits.
TEST(DatePart, TenBytesEndingACharacter) {
  EXPECT_EQ(date_part("2026-11-10T09:30:00+09:00"), "2026-11-10");
  EXPECT_EQ(date_part("2026-11-10"), "2026-11-10");
  EXPECT_EQ(date_part("2026-11-1"), "");
  EXPECT_EQ(date_part(""), "");
  EXPECT_EQ(date_part("123456789가"), "");  // the tenth byte is inside 가
  EXPECT_EQ(date_part("12345678가x"), "");  // the eleventh byte continues 가
  // 가 takes bytes eight to ten, so the cut falls on its end and the text is kept, though it is no
  // date.
  EXPECT_EQ(date_part("1234567가x"), "1234567가");
}

TEST(TitleFromMinutes, FirstLevelOneHeading) {
  // The first # heading after the ## line gives the title, with the colon and question mark
  // dropped; the later # 둘째 is never looked at.
  EXPECT_EQ(title_from_minutes("## 요약\n# 겨울 캠프: 준비?\n# 둘째"), "겨울 캠프 준비");
  // A blank first heading still wins and gives an empty title rather than falling through to # 다음.
  EXPECT_EQ(title_from_minutes("#  \n# 다음"), "");
  // #제목 without a space is no heading, so there is no title at all, which differs from the empty
  // one above.
  EXPECT_EQ(title_from_minutes("## 요약\n#제목\n본문"), std::nullopt);
  EXPECT_EQ(title_from_minutes(""), std::nullopt);
  EXPECT_EQ(title_from_minutes("\r\n# 제목\r\n"), "제목");
}

TEST(SummaryBody, SixKeysInByteOrder) {
  // Keys come out sorted by bytes, glossary terms are joined with a newline, quotes in the title
  // are escaped, and no previous meeting writes null for both previous and previousDate.
  EXPECT_EQ(
      summary_body("[00:01] 나: 안녕", "회의 \"A\"", "2026-11-10", {"가", "나"}, std::nullopt),
      R"({"date":"2026-11-10","glossary":"가\n나","previous":null,"previousDate":null,)"
      R"("title":"회의 \"A\"","transcript":"[00:01] 나: 안녕"})");
  EXPECT_EQ(summary_body("t", "", "", {}, Previous{"- A\n- B", "2026-11-03"}),
            R"({"date":"","glossary":"","previous":"- A\n- B","previousDate":"2026-11-03",)"
            R"("title":"","transcript":"t"})");
}

// A reply is either an object whose markdown and error are strings or null, other keys ignored, or
// an array of exactly two elements read as markdown then error. Duplicate keys, wrong types,
// trailing text and any other JSON shape fail.
TEST(ReadSummaryOut, StrictRecord) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> markdown;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"markdown":"# M"})", true, "# M", std::nullopt},
      {R"( {"markdown":null,"error":"e","other":[1,{}]} )", true, std::nullopt, "e"},
      {R"({})", true, std::nullopt, std::nullopt},
      {R"(["# M", null])", true, "# M", std::nullopt},
      {R"(["# M"])", false, {}, {}},
      {R"([])", false, {}, {}},
      {R"(["a", "b", "c"])", false, {}, {}},
      {R"({"markdown":"a","markdown":"b"})", false, {}, {}},
      {R"({"markdown":1})", false, {}, {}},
      {R"({"markdown":"a"} x)", false, {}, {}},
      {R"("text")", false, {}, {}},
      {"", false, {}, {}},
      {"not json", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto out = read_summary_out(c.body);
    ASSERT_EQ(out.has_value(), c.ok) << c.body;
    if (!out) {
      // Every failure names SummaryOut in its full text, so the reason points at this record.
      EXPECT_NE(out.error().full().find("SummaryOut"), std::string::npos) << out.error().full();
      continue;
    }
    EXPECT_EQ(out->markdown, c.markdown) << c.body;
    EXPECT_EQ(out->error, c.error) << c.body;
  }
  // [null] fails for its length, and the message states the two elements it needs.
  EXPECT_NE(read_summary_out("[null]").error().full().find("2 elements"), std::string::npos);
}

class PreviousTest : public ::testing::Test {
 protected:
  // A finished meeting folder with a record and, when given, minutes.
  void add(const store::Meta& m, const std::string& minutes = "") {
    store::write_meta(m);
    // Minutes are written only for non-empty text, so an empty string leaves a meeting with a
    // record and no minutes file.
    if (!minutes.empty()) test::write_text(home_.meeting(m.id) / "회의록.md", minutes);
  }

  test::TempHome home_;
  // The meeting being processed; candidates must start before its started text and have another
  // id.
  store::Meta self_ = test::meta("2026-11-10 0930 주간 회의", "주간 회의",
                                 "2026-11-10T09:30:00+09:00", "processing");
};

TEST_F(PreviousTest, LatestEarlierDoneMeetingOfTheSameTitle) {
  // Trimmed, a's title matches, but b started later and so wins over it.
  add(test::meta("a", " 주간 회의 ", "2026-11-01T09:00:00+09:00"), "## 할 일\n- 오래된 일");
  add(test::meta("b", "주간 회의", "2026-11-03T09:00:00+09:00"),
      "# 주간\n## 할 일\n- [ ] A\n  - B  \n## 결정\n- C\n");
  // c is later than b, but its status is error, so it is passed over.
  add(test::meta("c", "주간 회의", "2026-11-05T09:00:00+09:00", "error"),
      "## 할 일\n- 실패한 회의");
  // d starts at exactly self's time, which is not earlier, so it is out.
  add(test::meta("d", "주간 회의", self_.started), "## 할 일\n- 같은 시각");
  // e differs by a doubled inner space; spaces inside a title are not merged.
  add(test::meta("e", "주간  회의", "2026-11-09T09:00:00+09:00"), "## 할 일\n- 띄어쓰기가 다름");
  // A folder with self's own id is never its own previous meeting, though it starts earlier.
  add(test::meta(self_.id, self_.title, "2026-11-09T00:00:00+09:00"), "## 할 일\n- 나 자신");
  auto previous = previous_action_items(self_);
  ASSERT_TRUE(previous);
  // b's items come trimmed and joined with newlines, and the date is the first ten bytes of its
  // started text.
  EXPECT_EQ(previous->items, "- [ ] A\n- B");
  EXPECT_EQ(previous->date, "2026-11-03");
}

TEST_F(PreviousTest, TitlesMatchInAnyCase) {
  self_.title = "ΣΟΦΟΣ Weekly";
  add(test::meta("a", "σοφος weekly", "2026-11-01T09:00:00+09:00"), "## 할 일\n- 소문자");
  // The ideographic space is trimmed like an ASCII one, and b, later than a, wins.
  add(test::meta("b", "\u3000ΣΟΦΟΣ WEEKLY", "2026-11-02T09:00:00+09:00"), "## 할 일\n- 대문자");
  auto previous = previous_action_items(self_);
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->items, "- 대문자");
  // Final sigma: the lower case of ΣΟΦΟΣ is σοφος, so "σοφοσ" is another title.
  self_.title = "σοφοσ weekly";
  // Neither σοφος nor ΣΟΦΟΣ lowers to σοφοσ, so no meeting matches.
  EXPECT_FALSE(previous_action_items(self_));
}

TEST_F(PreviousTest, NoPreviousPair) {
  struct Case {
    std::string minutes;
    bool found;
  } cases[] = {
      {"## 할 일\n- 없음", false},     {"## 할 일\n- 없음\n- 포스터 시안", true},
      {"## 결정\n- 하나", false},      {"", false},
      {"## 할 일\n- \xff\xfe", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Each case starts from an empty data folder, so only its own meeting a is listed.
    std::filesystem::remove_all(home_.data_root());
    add(test::meta("a", "주간 회의", "2026-11-01T09:00:00+09:00"), c.minutes);
    EXPECT_EQ(previous_action_items(self_).has_value(), c.found) << c.minutes;
  }
  // An untitled meeting never looks.
  self_.title = "  ";
  // A meeting with the same blank title exists, so the false comes from the blank title, not from
  // an empty list.
  add(test::meta("b", "  ", "2026-11-01T09:00:00+09:00"), "## 할 일\n- 하나");
  EXPECT_FALSE(previous_action_items(self_));
}

TEST_F(PreviousTest, EqualStartedTextsTakeTheLastListed) {
  add(test::meta("a", "주간 회의", "2026-11-01T09:00:00+09:00"), "## 할 일\n- A");
  add(test::meta("b", "주간 회의", "2026-11-01T09:00:00+09:00"), "## 할 일\n- B");
  // The listing order settles the tie, so the test reads that order rather than assume one.
  auto listed = store::list_meetings();
  ASSERT_EQ(listed.size(), 2u);
  auto previous = previous_action_items(self_);
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->items, listed.back().id == "a" ? "- A" : "- B");
}

TEST(IsPreviousCandidate, Rules) {
  auto self = test::meta("x", "회의", "2026-11-10T09:30:00+09:00", "processing");
  // Started texts compare as strings: 2026-11-10T09:30:00 is a prefix of self's text and so sorts
  // before it; the title's leading space is trimmed.
  EXPECT_TRUE(is_previous_candidate(self, "회의", test::meta("y", " 회의", "2026-11-10T09:30:00")));
  EXPECT_FALSE(is_previous_candidate(self, "회의", test::meta("x", "회의", "2026-11-01")));
  EXPECT_FALSE(is_previous_candidate(self, "회의", test::meta("y", "회의", "2026-11-01", "error")));
  EXPECT_FALSE(is_previous_candidate(self, "회의", test::meta("y", "회의", self.started)));
  EXPECT_FALSE(is_previous_candidate(self, "회의", test::meta("y", "회의", "2026-11-11")));
}

}  // namespace
}  // namespace talvenix::processing
