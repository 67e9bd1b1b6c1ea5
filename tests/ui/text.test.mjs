// Text the page renders: clock, levels, list lines, minutes and transcript.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, meta } from "./harness.mjs";

let h;
before(async () => {
  h = await Harness.start();
});
after(async () => {
  await h?.stop();
});

// Renders one meeting's detail and returns the page once the pane shows it.
async function detailPage(detail) {
  const p = await h.open({ list_meetings: [detail.meta], read_meeting: detail });
  await p.waitCalls("read_meeting", 1);
  await p.expect(() => document.querySelectorAll("#detail .pane").length, 2);
  return p;
}

describe("recording clock and meters", () => {
  test("clock and level forms follow each status answer", async () => {
    const p = await h.open();
    const cases = [
      // seconds, mic peak, sys peak, clock, mic width, sys width
      [0, 0, 0, "00:00", "0%", "0%"],
      [59, 0.25, null, "00:59", "70%", "0%"],
      [3599, 0.01, 0.5, "59:59", "14%", "99%"],
      [3600, 0.506, 1.5, "1:00:00", "100%", "100%"],
      [36000, 0.0001, 0, "10:00:00", "1%", "0%"],
      [43389, 0, 0, "12:03:09", "0%", "0%"],
    ];
    for (const [seconds, mic, sys, clock, micW, sysW] of cases) {
      await p.script("status", { recording: true, seconds, mic, sys, mic_ok: true, sys_ok: true });
      await p.expect(
        () => [
          document.getElementById("clock").textContent,
          document.getElementById("m-mic").style.width,
          document.getElementById("m-sys").style.width,
        ],
        [clock, micW, sysW],
      );
    }
    await p.close();
  });

  test("a silent source strikes its label; idle answers empty the bars", async () => {
    const p = await h.open({
      status: { recording: true, seconds: 5, mic: 0.3, sys: 0.3, mic_ok: true, sys_ok: false },
    });
    const state = () => [...document.querySelectorAll(".meter")].map((m) => [m.classList.contains("off"), m.querySelector("b").style.width]);
    await p.expect(state, [
      [false, "77%"],
      [true, "77%"],
    ]);
    await p.script("status", { recording: false, seconds: 0, mic: 0.0, sys: 0.0, mic_ok: false, sys_ok: false });
    // The off classes stay as they were while idle.
    await p.expect(state, [
      [false, "0%"],
      [true, "0%"],
    ]);
    await p.close();
  });
});

describe("meeting list", () => {
  test("each record shows title, date, duration and status tag", async () => {
    const records = [
      meta({ id: 'a"><i>&amp;', title: "", seconds: 0, status: "recording" }),
      meta({ id: "b", title: "<b>굵게</b> & \"인용\"", seconds: 59, status: "processing" }),
      meta({ id: "c", title: "예산", seconds: 60, status: "error", started: "2026-11-10T23:05:07.123456789-05:00" }),
      meta({ id: "d", seconds: 89, status: "done", started: "2026-12-31T15:00:00Z" }),
      meta({ id: "e", seconds: 90, status: "done" }),
      meta({ id: "f", seconds: 150, status: "odd" }),
    ];
    const p = await h.open({ list_meetings: records, read_meeting: { meta: records[0], summary: null, transcript: null } });
    await p.expect(
      () =>
        [...document.querySelectorAll("#list .item")].map((b) => [
          b.dataset.id,
          b.querySelector(".t").textContent,
          b.querySelector(".s").textContent,
          b.querySelector(".st")?.className ?? null,
        ]),
      [
        ['a"><i>&amp;', "제목 없는 회의", "3월 5일 09:30 · 1분 미만 녹음 중", "st recording"],
        ["b", "<b>굵게</b> & \"인용\"", "3월 5일 09:30 · 1분 미만 정리 중", "st processing"],
        ["c", "예산", "11월 11일 13:05 · 1분 정리 실패", "st error"],
        ["d", "주간 회의", "1월 1일 00:00 · 1분 ", null],
        ["e", "주간 회의", "3월 5일 09:30 · 2분 ", null],
        ["f", "주간 회의", "3월 5일 09:30 · 3분 ", "st odd"],
      ],
    );
    // Markup in a title or an id stays text: no element was made from it.
    assert.equal(await p.eval(() => document.querySelectorAll("#list b, #list i").length), 0);
    // The newest record became the selection and is shown, its id intact.
    assert.deepEqual(await p.calls("read_meeting"), [{ id: 'a"><i>&amp;' }]);
    assert.equal(await p.eval(() => document.querySelector("#list .sel")?.dataset.id), 'a"><i>&amp;');
    await p.page.click("#list .item:nth-child(3)");
    await p.page.click("#list .item:nth-child(1)");
    await p.waitCalls("read_meeting", 3);
    assert.deepEqual((await p.calls("read_meeting")).slice(1), [{ id: "c" }, { id: 'a"><i>&amp;' }]);
    await p.close();
  });

  test("an empty list says so and leaves the detail pane alone", async () => {
    const p = await h.open({ list_meetings: [] });
    await p.expectText("#list", "회의 없음");
    assert.equal(await p.eval(() => document.querySelector("#list .none")?.textContent), "회의 없음");
    assert.equal(await p.eval(() => document.querySelector("#detail").textContent.trim()), "녹음이 끝나면 여기에 회의록");
    assert.deepEqual(await p.calls("read_meeting"), []);
    await p.close();
  });
});

describe("minutes", () => {
  const cases = [
    [
      "the five-line example",
      "## 결정 사항\n- [x] 예산 확정\n- [ ] 장소 예약\n\n다음 주에 다시 모임",
      '<h2>결정 사항</h2><ul><li class="todo done">예산 확정</li><li class="todo">장소 예약</li></ul><p>다음 주에 다시 모임</p>',
    ],
    ["headings of three levels", "# 하나\n## 둘\n### 셋", "<h1>하나</h1><h2>둘</h2><h3>셋</h3>"],
    ["four signs stay a paragraph", "#### 넷", "<p>#### 넷</p>"],
    ["a sign without a space", "#제목", "<p>#제목</p>"],
    [
      "bold in every kind of line",
      "# **굵은** 제목\n- 항목 **굵게**\n* [X] **끝**\n본문 **하나** 와 **둘**",
      "<h1><strong>굵은</strong> 제목</h1><ul><li>항목 <strong>굵게</strong></li>" +
        '<li class="todo done"><strong>끝</strong></li></ul><p>본문 <strong>하나</strong> 와 <strong>둘</strong></p>',
    ],
    ["a lone pair of asterisks", "별 ** 하나\n****", "<p>별 ** 하나</p><p>****</p>"],
    ["a to-do without text is a plain item", "- [ ]\n  * [ ]   ", "<ul><li>[ ]</li><li>[ ]</li></ul>"],
    ["CRLF and trailing blanks", "# 제목  \r\n본문\t\r\n   \r\n끝", "<h1>제목</h1><p>본문</p><p>끝</p>"],
    ["a heading closes a list", "- 가\n# 나\n* 다", "<ul><li>가</li></ul><h1>나</h1><ul><li>다</li></ul>"],
    [
      "markup is escaped",
      '<img src=x onerror="alert(1)"> & 끝\n- <b>x</b>',
      '<p>&lt;img src=x onerror="alert(1)"&gt; &amp; 끝</p><ul><li>&lt;b&gt;x&lt;/b&gt;</li></ul>',
    ],
  ];

  test("Markdown rules", async () => {
    const m = meta();
    const p = await detailPage({ meta: m, summary: "x", transcript: null });
    for (const [name, text, html] of cases) {
      await p.script("read_meeting", { meta: m, summary: text, transcript: null });
      await p.fire("meeting", m); // refreshes the list, which shows the selection again
      await p.expect(() => document.querySelector("#detail .md")?.innerHTML, html).catch((e) => {
        e.message = `${name}: ${e.message}`;
        throw e;
      });
    }
    assert.equal(await p.eval(() => document.querySelectorAll("#detail img").length), 0);
    await p.close();
  });

  test("empty minutes texts by status", async () => {
    for (const [status, summary, text] of [
      ["done", null, "회의록 없음"],
      ["done", "", "회의록 없음"],
      ["processing", null, "정리가 끝나면 회의록"],
      ["error", null, "정리가 끝나면 회의록"],
    ]) {
      const p = await detailPage({ meta: meta({ status }), summary, transcript: null });
      await p.expectText('[data-pane="summary"] .pane-body', text);
      await p.expectText('[data-pane="transcript"] .pane-body', "받아쓴 글 없음");
      await p.close();
    }
  });
});

describe("transcript", () => {
  test("stamped lines get time, speaker and text; others stay plain", async () => {
    const text = [
      "[01:02] 나: 안녕하세요",
      "[1:02:03]상대:붙여 쓴 줄",
      "[00:05]   상대 :  띄운 줄",
      "상대: 스탬프 없음",
      "앞말 [00:01] 나: 중간",
      '<i>태그</i> & "q"',
      "[00:07] 나: <b>굵게</b>",
    ].join("\n");
    const p = await detailPage({ meta: meta(), summary: null, transcript: text });
    await p.expect(
      () => document.querySelector("#detail .tr")?.innerHTML,
      [
        '<span class="ts">01:02</span>  <span class="me">나</span>  안녕하세요',
        '<span class="ts">1:02:03</span>  <span class="you">상대</span>  붙여 쓴 줄',
        '[00:05]   상대 :  띄운 줄',
        "상대: 스탬프 없음",
        "앞말 [00:01] 나: 중간",
        '&lt;i&gt;태그&lt;/i&gt; &amp; "q"',
        '<span class="ts">00:07</span>  <span class="me">나</span>  &lt;b&gt;굵게&lt;/b&gt;',
      ].join("\n"),
    );
    await p.close();
  });
});
