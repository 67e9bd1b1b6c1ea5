// Layout switches, colour schemes and screenshots (saved as test artifacts).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { FIXTURES, Harness, meta } from "./harness.mjs";

let h;
before(async () => {
  h = await Harness.start();
});
after(async () => {
  await h?.stop();
});

const SUMMARY = [
  "# 주간 운영 회의",
  "## 결정 사항",
  "- 다음 달 행사는 **새빛마을** 강당에서 연다",
  "- 예산은 지난해 수준으로 유지",
  "## 할 일",
  "- [x] 장소 예약 확인",
  "- [ ] 초청장 초안 보내기 (홍길동 목사)",
  "- [ ] QXVR 견적 다시 받기",
  "",
  "다음 회의는 3월 12일 오전 9시 30분.",
].join("\n");
const TRANSCRIPT = [
  "[00:00] 나: 자, 시작하겠습니다. 오늘은 다음 달 행사 이야기부터 하죠.",
  "[00:07] 상대: 네. 장소는 새빛마을 강당으로 확인됐습니다.",
  "[00:15] 나: 좋습니다. 예산은 어떻게 됐나요?",
  "[00:21] 상대: 지난해 수준으로 맞추면 될 것 같아요.",
  "[01:02] 나: 그럼 초청장은 제가 초안을 쓰겠습니다.",
].join("\n");

const MEETINGS = [
  meta({ id: "2026-03-05_0930", title: "주간 운영 회의", seconds: 1830, status: "done" }),
  meta({ id: "2026-03-04_1400", title: "", started: "2026-03-04T14:00:00+09:00", seconds: 640, status: "processing", stage: "받아쓰는 중" }),
  meta({ id: "2026-03-02_1100", title: "예산 검토", started: "2026-03-02T11:00:00+09:00", seconds: 42, status: "error", stage: "받아쓰기 실패" }),
];

async function open(viewport, colorScheme = "light") {
  const p = await h.open(
    {
      list_meetings: MEETINGS,
      read_meeting: { meta: MEETINGS[0], summary: SUMMARY, transcript: TRANSCRIPT },
      status: { recording: true, seconds: 754, mic: 0.12, sys: 0.04, mic_ok: true, sys_ok: true },
    },
    { ...viewport, colorScheme },
  );
  await p.expect(() => document.querySelectorAll("#detail .pane").length, 2);
  await p.expectText("#ver", "Talvenix 0.1.8");
  return p;
}

function visible(selector) {
  return [...document.querySelectorAll(selector)].map((e) => e.checkVisibility());
}

describe("detail area", () => {
  test("below 760 px a tab bar and one pane, from 760 px both panes", async () => {
    // The side column is 260 px wide, so the detail width is the window width less 260.
    for (const [width, detail, tabs, panes, folders] of [
      [1019, 759, [true], [true, false], [true, false]],
      [1020, 760, [false], [true, true], [true, false]],
    ]) {
      const p = await open({ width, height: 700 });
      assert.equal(await p.eval(() => document.getElementById("detail").getBoundingClientRect().width), detail);
      assert.deepEqual(await p.eval(visible, "#detail .tabs"), tabs, `tab bar at ${detail}`);
      assert.deepEqual(await p.eval(visible, "#detail .pane"), panes, `panes at ${detail}`);
      // The transcript's folder button never shows in wide mode, and its pane is hidden in narrow mode.
      assert.deepEqual(await p.eval(visible, '#detail [data-act="folder"]'), folders);
      const labels = await p.eval(visible, "#detail .pane-label");
      assert.deepEqual(labels, detail >= 760 ? [true, true] : [false, false]);
      await p.close();
    }
  });
});

describe("small windows", () => {
  test("at 640 px the list stacks above the detail and the footer goes", async () => {
    for (const [width, column] of [
      [640, true],
      [641, false],
    ]) {
      const p = await open({ width, height: 800 });
      const layout = await p.eval(() => {
        const side = document.querySelector(".side").getBoundingClientRect();
        const detail = document.getElementById("detail").getBoundingClientRect();
        return {
          direction: getComputedStyle(document.querySelector("main.body")).flexDirection,
          below: detail.top >= side.bottom - 1,
          footer: document.querySelector(".foot").checkVisibility(),
          listShare: side.height / innerHeight,
        };
      });
      assert.equal(layout.direction, column ? "column" : "row", `direction at ${width}`);
      assert.equal(layout.below, column);
      assert.equal(layout.footer, !column);
      if (column) assert.ok(layout.listShare <= 0.341, `list takes ${layout.listShare}`);
      await p.close();
    }
  });
});

describe("colours", () => {
  const ROOT = {
    "--bg": ["#f6f5f2", "#161615"],
    "--panel": ["#ffffff", "#1f1f1d"],
    "--fg": ["#1d1d1b", "#eceae5"],
    "--mute": ["#76746f", "#9a978f"],
    "--line": ["#e2dfd8", "#34332f"],
    "--acc": ["#2f7d5b", "#5fb38d"],
    "--acc-soft": ["#e3efe8", "#1f3329"],
    "--rec": ["#d6453d", "#e8635b"],
    "--sel": ["#ecebe6", "#2a2a27"],
    "--rec-soft": ["#fbeeed", "#2c1c1a"],
  };
  const CARD = {
    "--bn-bg": ["#f6f5f2", "#161615"],
    "--bn-card": ["#fff", "#1f1f1d"],
    "--bn-ink": ["#1d1d1b", "#eceae5"],
    "--bn-mute": ["#76746f", "#9a978f"],
    "--bn-line": ["#e2dfd8", "#34332f"],
    "--bn-err": ["#b3261e", "#f28b82"],
  };

  test("every colour of both tables follows the system scheme, and the logo inverts in the dark", async () => {
    for (const [i, scheme] of ["light", "dark"].entries()) {
      const p = await open({ width: 1240, height: 760 }, scheme);
      const seen = await p.eval(
        ([root, card]) => {
          const r = getComputedStyle(document.documentElement);
          const c = getComputedStyle(document.getElementById("setup"));
          return {
            root: Object.fromEntries(root.map((k) => [k, r.getPropertyValue(k).trim()])),
            card: Object.fromEntries(card.map((k) => [k, c.getPropertyValue(k).trim()])),
            body: getComputedStyle(document.body).backgroundColor,
            text: getComputedStyle(document.body).color,
            logo: getComputedStyle(document.querySelector(".bn-logo")).filter,
          };
        },
        [Object.keys(ROOT), Object.keys(CARD)],
      );
      assert.deepEqual(seen.root, Object.fromEntries(Object.entries(ROOT).map(([k, v]) => [k, v[i]])));
      assert.deepEqual(seen.card, Object.fromEntries(Object.entries(CARD).map(([k, v]) => [k, v[i]])));
      assert.equal(seen.body, scheme === "light" ? "rgb(246, 245, 242)" : "rgb(22, 22, 21)");
      assert.equal(seen.text, scheme === "light" ? "rgb(29, 29, 27)" : "rgb(236, 234, 229)");
      assert.equal(seen.logo, scheme === "light" ? "none" : "invert(1) hue-rotate(180deg)");
      await p.close();
    }
  });
});

describe("title input", () => {
  test("stops at 40 characters", async () => {
    const p = await h.open();
    await p.page.click("#title");
    await p.page.keyboard.type("가나다라마바사아자차카타파하".repeat(4));
    assert.equal((await p.eval(() => document.getElementById("title").value)).length, 40);
    await p.close();
  });
});

describe("logo", () => {
  test("is an 823 x 332 image that loads", async () => {
    const p = await h.open({ get_account: "" });
    await p.expect(() => {
      const img = document.querySelector(".bn-logo");
      return [img.complete, img.naturalWidth, img.naturalHeight, img.getBoundingClientRect().height];
    }, [true, 823, 332, 40]);
    await p.close();
  });
});

// A week of meetings as a user sees them: a recording, a run at 3/8, long minutes with headings,
// lists, to-dos and bold text, a failed run with the widest date line, and minutes without a
// transcript (the transcript pane then shows no tools in wide mode).
const WEEK = [
  meta({ id: "live", title: "분기 계획 회의", started: "2026-03-12T09:30:00+09:00", seconds: 754, status: "recording" }),
  meta({ id: "run", title: "예산 검토", started: "2026-03-05T14:00:00+09:00", seconds: 2890, status: "processing", stage: "받아쓰는 중" }),
  meta({ id: "week", title: "주간 운영 회의", started: "2026-03-05T09:30:00+09:00", seconds: 1830 }),
  meta({
    id: "fail",
    title: "",
    started: "2026-12-31T23:59:00+09:00",
    seconds: 42,
    status: "error",
    stage: "받아쓰기 실패",
    error: "04:00 조각 받아쓰기: HTTP 503 Service Unavailable",
  }),
  meta({ id: "notes", title: "회의록만 남은 회의", started: "2026-03-01T10:00:00+09:00", seconds: 600 }),
];
const READS = {
  live: { meta: WEEK[0], summary: null, transcript: null },
  run: { meta: WEEK[1], summary: null, transcript: FIXTURES.transcript.split("\n").slice(0, 12).join("\n") },
  week: { meta: WEEK[2], summary: FIXTURES.minutes, transcript: FIXTURES.transcript },
  fail: { meta: WEEK[3], summary: null, transcript: null },
  notes: { meta: WEEK[4], summary: "# 회의록만 남은 회의\n\n- [ ] **초청장** 보내기", transcript: null },
};

// What every drawing of the page must hold, whatever it shows.
function checkDrawn(d, where) {
  // The list: every item one height, its status tag beside the date, never cut off.
  const heights = [...new Set(d.list.map((i) => Math.round(i.height * 2) / 2))];
  assert.equal(heights.length, 1, `${where}: list items of heights ${heights}`);
  for (const i of d.list) {
    assert.ok(i.line.height <= i.lineHeight + 1, `${where}: the date line of ${i.id} takes ${i.line.height} px`);
    if (i.tag) {
      assert.ok(i.tag.top >= i.line.top - 1 && i.tag.bottom <= i.line.bottom + 1, `${where}: the tag of ${i.id} left its line`);
      assert.ok(i.tag.right <= i.right + 0.5, `${where}: the tag of ${i.id} is cut off at ${i.tag.right} > ${i.right}`);
    }
  }
  // The clock's digits in a face the stack names (not a serif fallback), all of one width.
  assert.ok(d.clock.present.length > 0, `${where}: no family of ${d.clock.stack} is present`);
  assert.equal(d.clock.width, d.clock.firstPresentWidth, `${where}: the clock is not drawn in ${d.clock.present[0]}`);
  assert.notEqual(d.clock.width, d.clock.serifWidth, `${where}: the clock is drawn in a serif face`);
  assert.equal(d.clock.digitWidths.length, 1, `${where}: clock digits of widths ${d.clock.digitWidths}`);
  for (const f of [d.text, d.card]) assert.notEqual(f.width, f.serifWidth, `${where}: ${f.stack} falls back to serif`);
}

// To-do items: the box before the text, the text one flow with its bold runs inline.
function checkTodos(d, where) {
  assert.equal(d.todos.length, 5, where);
  for (const t of d.todos) {
    const name = `${where}: to-do "${t.text.slice(0, 12)}"`;
    assert.ok(t.bold, `${name} has bold text`);
    assert.ok(t.inOrder, `${name} falls apart into columns`);
    assert.ok(t.widestGap < 6, `${name}: runs ${t.widestGap} px apart on a line`);
    for (const line of t.lines) assert.ok(Math.abs(line.left - t.lines[0].left) <= 1, `${name}: a line starts at ${line.left}, not ${t.lines[0].left}`);
    assert.ok(t.box, `${name}: no box`);
    assert.deepEqual([t.box.width, t.box.height], [14, 14], name);
    assert.ok(Math.abs(t.box.left - t.md.left) <= 1, `${name}: box at ${t.box.left}, the minutes start at ${t.md.left}`);
    assert.ok(t.box.right + 4 <= t.lines[0].left, `${name}: the text starts at ${t.lines[0].left}, over the box`);
    const first = t.lines[0];
    assert.ok(Math.abs((t.box.top + t.box.bottom) / 2 - (first.top + first.bottom) / 2) <= 2.5, `${name}: box not level with the first line`);
  }
  // The long one wraps, and its wrapped lines stay under the first.
  assert.ok(Math.max(...d.todos.map((t) => t.lines.length)) >= 2, `${where}: no to-do wraps`);
  assert.deepEqual(d.todos.map((t) => t.done), [true, false, false, true, false], where);
}

function checkHeadsLevel(d, where) {
  const [a, b] = d.panes;
  assert.ok(a.visible && b.visible, where);
  for (const k of ["top", "bottom"]) {
    assert.ok(Math.abs(a.head[k] - b.head[k]) <= 0.5, `${where}: heads' ${k} ${a.head[k]} and ${b.head[k]}`);
    assert.ok(Math.abs(a.label[k] - b.label[k]) <= 0.5, `${where}: labels' ${k} ${a.label[k]} and ${b.label[k]}`);
  }
  assert.ok(Math.abs(a.body.top - b.body.top) <= 0.5, `${where}: bodies start at ${a.body.top} and ${b.body.top}`);
}

async function select(p, id) {
  await p.page.click(`#list .item[data-id="${id}"]`);
  await p.expect((i) => document.querySelector("#list .sel")?.dataset.id, id, id);
}

describe("drawn with realistic meetings", () => {
  for (const scheme of ["light", "dark"]) {
    for (const width of [1280, 600]) {
      test(`${scheme}, ${width} px: list, minutes, a run at 3/8, an error, a recording`, async () => {
        const wide = width - 260 >= 760;
        const where = `${scheme} ${width}`;
        const p = await h.open(
          {
            list_meetings: WEEK,
            read_meeting: { byId: READS },
            status: { recording: true, seconds: 754, mic: 0.12, sys: 0.04, mic_ok: true, sys_ok: true },
            start_recording: WEEK[0],
          },
          { width, height: 800, colorScheme: scheme },
        );
        await p.expectText("#ver", "Talvenix 0.1.8");
        await p.expectText("#clock", "12:34");
        const colours = await p.eval(() => {
          const r = getComputedStyle(document.documentElement);
          return Object.fromEntries(["--rec", "--rec-soft", "--mute", "--acc"].map((k) => [k, r.getPropertyValue(k).trim()]));
        });
        const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;

        // Long minutes and their transcript.
        await select(p, "week");
        await p.expect(() => document.querySelectorAll("#detail .md li.todo").length, 5);
        let d = await p.measure();
        checkDrawn(d, where);
        checkTodos(d, where);
        for (const t of d.todos) {
          assert.equal(t.markBorder, rgb(t.done ? colours["--acc"] : colours["--mute"]), `${where}: box border`);
          if (t.done) assert.equal(t.color, rgb(colours["--mute"]), `${where}: a done item is muted`);
        }
        if (wide) checkHeadsLevel(d, where);
        await p.screenshot(`minutes-${width}-${scheme}`);
        if (!wide) {
          await p.page.click('#detail .tab[data-tab="transcript"]');
          await p.expect(() => document.querySelector('[data-pane="transcript"]').checkVisibility(), true);
          await p.screenshot(`transcript-${width}-${scheme}`);
        }

        // Minutes without a transcript: in wide mode the transcript pane shows no tools.
        await select(p, "notes");
        await p.expect(() => document.querySelector("#detail .md li.todo")?.textContent, "초청장 보내기");
        d = await p.measure();
        if (wide) {
          assert.equal(d.panes[1].tools, 0, where);
          checkHeadsLevel(d, `${where} (no transcript)`);
        }
        await p.screenshot(`no-transcript-${width}-${scheme}`);

        // A run at 3/8: the line says so and the bar covers 38 % of its track.
        await select(p, "run");
        await p.fire("progress", { done: 3, id: "run", total: 8 });
        await p.expectText("#detail .state p", "받아쓰는 중 · 3/8");
        await p.expect(() => {
          const t = document.querySelector("#detail .state .track");
          return Math.round((t.firstElementChild.getBoundingClientRect().width / t.getBoundingClientRect().width) * 100);
        }, 38);
        checkDrawn(await p.measure(), `${where} (run)`);
        await p.screenshot(`run-3-of-8-${width}-${scheme}`);

        // A failed run: stage, then the error in the recording colour.
        await select(p, "fail");
        await p.expectText("#detail .state .err", READS.fail.meta.error);
        d = await p.measure();
        assert.equal(d.state.err, rgb(colours["--rec"]), where);
        checkDrawn(d, `${where} (error)`);
        await p.screenshot(`error-${width}-${scheme}`);

        // Recording: the bar turns --rec-soft, the clock --rec, the dot a rounded square. The page
        // follows the shell's recording flag: idle first, so that a start can be typed.
        const live = await p.eval(() => window.__shell.handlers.status);
        await p.script("status", { recording: false, seconds: 0, mic: 0.0, sys: 0.0, mic_ok: false, sys_ok: false });
        await p.expect(() => document.getElementById("title").disabled, false);
        await p.page.fill("#title", "분기 계획 회의");
        await p.script("start_recording", { hold: true });
        await p.page.click("#rec");
        await p.expect(() => window.__shell.calls.filter((c) => c.command === "start_recording").length, 1);
        await p.script("status", live);
        await p.release((await p.heldCount()) - 1, { value: WEEK[0] });
        await p.expect(() => {
          const dot = document.querySelector("#rec .dot").getBoundingClientRect();
          return [document.getElementById("rec-bar").classList.contains("live"), dot.width, dot.height];
        }, [true, 18, 18]);
        await p.expect(
          () => [getComputedStyle(document.getElementById("rec-bar")).backgroundColor, getComputedStyle(document.getElementById("clock")).color],
          [rgb(colours["--rec-soft"]), rgb(colours["--rec"])],
        );
        await p.page.mouse.move(width / 2, 700);
        checkDrawn(await p.measure(), `${where} (recording)`);
        await p.screenshot(`recording-${width}-${scheme}`);
        await p.close();
      });
    }

    test(`${scheme}: the sign-in card and the settings sheet cover the page, centred`, async () => {
      const s = await h.open({ get_account: "", login: { reject: "로그인 실패: 허용되지 않은 계정" } }, { width: 900, height: 700, colorScheme: scheme });
      await s.expect(() => document.querySelector(".bn-logo").complete, true);
      await s.page.click("#login");
      await s.expectText("#login-msg", "로그인 실패: 허용되지 않은 계정");
      const card = await s.eval(() => {
        const c = document.querySelector(".bn-card").getBoundingClientRect();
        const top = document.elementFromPoint(c.left + c.width / 2, c.top + 10);
        return { centre: c.left + c.width / 2, middle: c.top + c.height / 2, width: c.width, onTop: !!top?.closest(".bn-card"), corner: document.elementFromPoint(5, 5)?.id };
      });
      assert.deepEqual(card, { centre: 450, middle: card.middle, width: 360, onTop: true, corner: "setup" });
      assert.ok(Math.abs(card.middle - 350) <= 1, `card middle at ${card.middle}`);
      const d = await s.measure();
      assert.notEqual(d.card.width, d.card.serifWidth, `${scheme}: the card falls back to serif`);
      await s.screenshot(`sign-in-${scheme}`);
      await s.close();

      const g = await h.open({ list_meetings: WEEK, read_meeting: { byId: READS } }, { width: 900, height: 700, colorScheme: scheme });
      await g.script("get_glossary", "홍길동 목사\nQXVR");
      await g.page.click("#open-settings");
      await g.expect((id) => document.getElementById(id).hidden, false, "settings");
      await g.fire("update", "0.2.0");
      await g.expectText("#update-v", "0.2.0");
      const sheet = await g.eval(() => {
        const c = document.querySelector("#settings .card").getBoundingClientRect();
        const buttons = [...document.querySelectorAll("#settings .row button")].map((b) => b.getBoundingClientRect().width);
        return { centre: c.left + c.width / 2, width: c.width, equal: buttons[0] === buttons[1], corner: document.elementFromPoint(5, 300)?.id };
      });
      assert.deepEqual(sheet, { centre: 450, width: 360, equal: true, corner: "settings" });
      await g.screenshot(`settings-${scheme}`);
      await g.close();
    });
  }
});
