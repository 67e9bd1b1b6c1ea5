// Layout switches, colour schemes and screenshots (saved as test artifacts).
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

describe("screenshots", () => {
  test("light and dark, wide and narrow, sign-in card and settings sheet", async () => {
    for (const scheme of ["light", "dark"]) {
      for (const [name, viewport] of [
        ["wide", { width: 1240, height: 760 }],
        ["medium", { width: 900, height: 700 }],
        ["narrow", { width: 560, height: 820 }],
      ]) {
        const p = await open(viewport, scheme);
        await p.page.waitForTimeout(400); // let the bar transitions settle
        await p.screenshot(`${name}-${scheme}`);
        if (name === "wide") {
          await p.script("start_recording", meta({ id: "live", status: "recording" }));
          await p.page.fill("#title", "분기 계획 회의");
          await p.page.click("#rec");
          await p.expect(() => document.getElementById("rec-bar").classList.contains("live"), true);
          await p.page.mouse.move(600, 400);
          await p.page.waitForTimeout(400);
          await p.screenshot(`recording-${scheme}`);
        }
        await p.close();
      }
      const s = await h.open({ get_account: "", login: { reject: "로그인 실패: 허용되지 않은 계정" } }, { width: 900, height: 700, colorScheme: scheme });
      await s.expect(() => document.querySelector(".bn-logo").complete, true);
      await s.page.click("#login");
      await s.expectText("#login-msg", "로그인 실패: 허용되지 않은 계정");
      await s.screenshot(`sign-in-${scheme}`);
      await s.close();

      const g = await open({ width: 900, height: 700 }, scheme);
      await g.script("get_glossary", "홍길동 목사\nQXVR");
      await g.page.click("#open-settings");
      await g.expect((id) => document.getElementById(id).hidden, false, "settings");
      await g.fire("update", "0.2.0");
      await g.page.waitForTimeout(300);
      await g.screenshot(`settings-${scheme}`);
      await g.close();
    }
  });
});
