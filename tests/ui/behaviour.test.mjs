// What the page does with commands, answers and events.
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

const isHidden = (id) => document.getElementById(id).hidden;

function recButton() {
  const b = document.getElementById("rec");
  return {
    on: b.classList.contains("on"),
    live: document.getElementById("rec-bar").classList.contains("live"),
    label: b.getAttribute("aria-label"),
    title: b.title,
    disabled: b.disabled,
    titleDisabled: document.getElementById("title").disabled,
  };
}

const RECORDING = { recording: true, seconds: 3, mic: 0.1, sys: 0.2, mic_ok: true, sys_ok: true };
const IDLE = { recording: false, seconds: 0, mic: 0.0, sys: 0.0, mic_ok: false, sys_ok: false };

const START = { on: false, live: false, label: "녹음 시작", title: "녹음 시작", disabled: false, titleDisabled: false };
const STOP = { on: true, live: true, label: "녹음 끝", title: "녹음 끝", disabled: false, titleDisabled: true };

describe("start-up", () => {
  test("version line and the three start calls", async () => {
    const p = await h.open();
    await p.expectText("#ver", "Talvenix 0.1.8");
    await p.waitCalls("get_account", 1);
    await p.waitCalls("list_meetings", 1);
    await p.waitCalls("status", 1);
    assert.equal(await p.eval(isHidden, "setup"), true);
    await p.close();
  });
});

describe("sign-in card", () => {
  test("shown with no account, hidden after sign-in, back on a sign-in failure of a run and after logout", async () => {
    const p = await h.open({ get_account: "", login: { hold: true } });
    await p.expect(isHidden, false, "setup");
    assert.equal(await p.eval(() => document.querySelector(".bn-help").textContent), "example.test 계정만");

    await p.page.click("#login");
    await p.expect(
      () => [document.getElementById("login").disabled, document.getElementById("login-label").textContent],
      [true, "브라우저에서 로그인 중"],
    );
    await p.release(0, { value: "kim@example.test" });
    await p.expect(isHidden, true, "setup");
    assert.deepEqual(
      await p.eval(() => [document.getElementById("login").disabled, document.getElementById("login-label").textContent]),
      [false, "구글 계정으로 로그인"],
    );

    // A run that failed for want of a sign-in brings the card back and forgets the account.
    const failed = meta({ status: "error", stage: "받아쓰기 실패", error: "로그인이 만료됨: 401" });
    await p.fire("meeting", failed);
    await p.expect(isHidden, false, "setup");
    await p.script("login", "kim@example.test");
    await p.page.click("#login");
    await p.expect(isHidden, true, "setup");

    // Other failures leave it alone.
    await p.fire("meeting", meta({ status: "error", error: "연결 끊김" }));
    await p.waitCalls("list_meetings", 3);
    assert.equal(await p.eval(isHidden, "setup"), true);

    await p.script("get_glossary", "");
    await p.script("logout", null);
    await p.page.click("#open-settings");
    await p.expectText("#account", "kim@example.test");
    await p.page.click("#logout");
    await p.expect(() => [document.getElementById("settings").hidden, document.getElementById("setup").hidden], [true, false]);
    await p.close();
  });

  test("a refused sign-in shows its text and restores the button", async () => {
    const p = await h.open({ get_account: "", login: { reject: "로그인 실패: <script>창 닫힘</script>" } });
    await p.expect(isHidden, false, "setup");
    assert.equal(await p.eval(() => getComputedStyle(document.getElementById("login-msg")).display), "none");
    await p.page.click("#login");
    await p.expectText("#login-msg", "로그인 실패: <script>창 닫힘</script>");
    assert.deepEqual(
      await p.eval(() => [
        document.getElementById("login").disabled,
        document.getElementById("login-label").textContent,
        document.querySelectorAll("#login-msg script").length,
        document.getElementById("setup").hidden,
      ]),
      [false, "구글 계정으로 로그인", 0, false],
    );
    // The next attempt empties the line first.
    await p.script("login", { hold: true });
    await p.page.click("#login");
    await p.expectText("#login-msg", "");
    await p.release(0, { value: "a@example.test" });
    await p.expect(isHidden, true, "setup");
    await p.close();
  });

  test("an account that cannot be read now shows the card with the reason", async () => {
    const reason = "시스템 키링이 응답하지 않습니다 <b>(5초)</b>";
    const p = await h.open({ get_account: { reject: reason }, login: { hold: true } });
    await p.expect(() => [document.getElementById("setup").hidden, document.getElementById("login-msg").textContent], [false, reason]);
    assert.equal(await p.eval(() => document.querySelectorAll("#login-msg b").length), 0);
    assert.notEqual(await p.eval(() => getComputedStyle(document.getElementById("login-msg")).display), "none");
    // Signing in again works as from a plain sign-out.
    await p.page.click("#login");
    await p.expectText("#login-msg", "");
    await p.release(0, { value: "kim@example.test" });
    await p.expect(isHidden, true, "setup");
    await p.close();
  });

  test("the card covers the settings sheet and everything else", async () => {
    const p = await h.open({ get_glossary: "홍길동" });
    await p.page.click("#open-settings");
    await p.expect(isHidden, false, "settings");
    await p.fire("meeting", meta({ status: "error", error: "로그인 필요" }));
    await p.expect(isHidden, false, "setup");
    const onTop = await p.eval(() =>
      [
        [innerWidth / 2, innerHeight / 2],
        [5, 5],
        [innerWidth - 5, innerHeight - 5],
      ].every(([x, y]) => document.getElementById("setup").contains(document.elementFromPoint(x, y))),
    );
    assert.equal(onTop, true);
    await p.close();
  });
});

describe("record button", () => {
  test("start, then stop with warnings", async () => {
    const started = meta({ id: "new", title: "주간", status: "recording" });
    const stopped = { ...started, status: "processing", warnings: ["마이크 끊김", "<소리> 없음"] };
    const p = await h.open({ start_recording: { hold: true }, stop_recording: { hold: true } });
    await p.page.fill("#title", "주간");
    await p.page.click("#rec");
    await p.waitCalls("start_recording", 1);
    assert.equal(await p.eval(() => document.getElementById("rec").disabled), true);

    // Clicks while the command is out send nothing more.
    await p.eval(() => {
      const b = document.getElementById("rec");
      b.click();
      b.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    });
    await p.script("status", RECORDING);
    await p.release(0, { value: started });
    await p.expect(recButton, STOP);
    assert.deepEqual(await p.calls("start_recording"), [{ title: "주간" }]);
    assert.equal((await p.calls("list_meetings")).length, 1); // a start does not refresh the list

    await p.script("list_meetings", [stopped]);
    await p.script("read_meeting", { meta: stopped, summary: null, transcript: null });
    await p.page.click("#rec");
    await p.waitCalls("stop_recording", 1);
    await p.eval(() => document.getElementById("rec").click());
    await p.script("status", IDLE);
    await p.release(1, { value: stopped });
    await p.expect(recButton, START);
    await p.expect(
      () => [
        document.getElementById("title").value,
        document.getElementById("clock").textContent,
        document.getElementById("rec-msg").hidden,
        document.getElementById("rec-msg").textContent,
        document.querySelector("#list .sel")?.dataset.id,
      ],
      ["", "00:00", false, "마이크 끊김 · <소리> 없음", "new"],
    );
    assert.equal((await p.calls("stop_recording")).length, 1);
    assert.deepEqual(await p.calls("read_meeting"), [{ id: "new" }]);
    await p.close();
  });

  test("a refused start keeps the start shape and says why", async () => {
    const p = await h.open({ start_recording: { reject: "이미 녹음 중" } });
    await p.page.click("#rec");
    await p.expect(
      () => [document.getElementById("rec-msg").hidden, document.getElementById("rec-msg").textContent],
      [false, "이미 녹음 중"],
    );
    await p.expect(recButton, START);
    // The next click hides the old message first.
    await p.script("start_recording", { hold: true });
    await p.page.click("#rec");
    await p.expect(isHidden, true, "rec-msg");
    await p.script("status", RECORDING);
    await p.release(0, { value: meta({ status: "recording" }) });
    await p.expect(recButton, STOP);

    // A refused stop keeps the stop shape.
    await p.script("stop_recording", { reject: "녹음 중이 아님" });
    await p.page.click("#rec");
    await p.expectText("#rec-msg", "녹음 중이 아님");
    await p.expect(recButton, STOP);
    await p.close();
  });

  test("a page loaded during a recording takes it from the shell and can stop it", async () => {
    const live = meta({ id: "live", title: "주간", status: "recording" });
    const p = await h.open({ status: { hold: true }, list_meetings: [live], stop_recording: { hold: true } });
    await p.waitCalls("status", 1);
    // Until the shell has answered, a click cannot send the wrong command.
    assert.equal(await p.eval(() => document.getElementById("rec").disabled), true);
    await p.script("status", RECORDING);
    await p.release(0, { value: RECORDING });
    await p.expect(recButton, STOP);
    await p.expectText("#clock", "00:03");

    // The button's own command outranks a status asked before it went out.
    await p.script("status", { hold: true });
    await p.expect(() => window.__shell.held.length, 2);
    await p.page.click("#rec");
    await p.waitCalls("stop_recording", 1);
    await p.script("status", RECORDING);
    await p.release(1, { value: IDLE }); // stale: asked before the click
    await new Promise((ok) => setTimeout(ok, 300));
    assert.equal(await p.eval(() => document.getElementById("rec").classList.contains("on")), true);
    await p.script("status", IDLE);
    await p.release(2, { value: { ...live, status: "processing" } });
    await p.expect(recButton, START);
    assert.equal((await p.calls("start_recording")).length, 0);
    await p.close();
  });

  test("a recording that ended elsewhere gives the button back its start shape", async () => {
    const p = await h.open({ status: RECORDING });
    await p.expect(recButton, STOP);
    await p.script("status", IDLE);
    await p.expect(recButton, START);
    await p.expectText("#clock", "00:00");
    await p.close();
  });

  test("a close refused during a recording is explained", async () => {
    const p = await h.open();
    await p.fire("close-blocked", null);
    await p.expect(
      () => [document.getElementById("rec-msg").hidden, document.getElementById("rec-msg").textContent],
      [false, "녹음 중에는 닫을 수 없음. 먼저 녹음 끝."],
    );
    await p.close();
  });
});

describe("status loop", () => {
  test("keeps one call outstanding and goes on after a rejection", async () => {
    const p = await h.open({ status: { hold: true } });
    await p.waitCalls("status", 1);
    await new Promise((ok) => setTimeout(ok, 400));
    assert.equal((await p.calls("status")).length, 1);
    await p.script("status", { reject: "boom" });
    await p.release(0, { value: { recording: true, seconds: 7, mic: 0, sys: 0, mic_ok: true, sys_ok: true } });
    await p.expectText("#clock", "00:07");
    await p.waitCalls("status", 3); // rejections do not stop the loop
    await p.close();
  });
});

describe("showing a meeting", () => {
  const a = meta({ id: "a", title: "첫째" });
  const b = meta({ id: "b", title: "둘째" });

  test("a slow answer for an earlier selection never replaces a later one", async () => {
    const p = await h.open({
      list_meetings: [a, b],
      read_meeting: { byId: { a: { hold: true }, b: { meta: b, summary: "# 둘째 회의록", transcript: null } } },
    });
    await p.waitCalls("read_meeting", 1); // "a", held
    await p.page.click('#list .item[data-id="b"]');
    await p.expect(() => document.querySelector("#detail .md")?.textContent, "둘째 회의록");
    await p.release(0, { value: { meta: a, summary: "# 첫째 회의록", transcript: null } });
    await new Promise((ok) => setTimeout(ok, 200));
    assert.equal(await p.eval(() => document.querySelector("#detail .md")?.textContent), "둘째 회의록");
    assert.deepEqual(
      await p.eval(() => [...document.querySelectorAll("#list .item")].map((i) => i.classList.contains("sel"))),
      [false, true],
    );
    await p.close();
  });

  test("a rejected read leaves the pane as it was", async () => {
    const p = await h.open({
      list_meetings: [a, b],
      read_meeting: { byId: { a: { meta: a, summary: "# 첫째", transcript: null }, b: { reject: "없는 회의" } } },
    });
    await p.expectText("#detail .md", "첫째");
    await p.page.click('#list .item[data-id="b"]');
    await p.waitCalls("read_meeting", 2);
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal(await p.eval(() => document.querySelector("#detail .md")?.textContent), "첫째");
    await p.close();
  });

  test("state box, tools and progress", async () => {
    const m = meta({ id: "p", status: "processing", stage: "받아쓰는 중" });
    const read = (fields, summary = null, transcript = null) => ({ meta: { ...m, ...fields }, summary, transcript });
    const p = await h.open({ list_meetings: [m], read_meeting: read({}) });
    // The disk and the event tell the same record.
    const answer = async (detail) => {
      await p.script("read_meeting", detail);
      await p.fire("meeting", detail.meta);
    };
    const box = () => {
      const s = document.querySelector("#detail .state");
      if (!s) return null;
      return [s.querySelector("p").textContent, s.querySelector(".track i")?.style.width ?? null, s.querySelector(".err")?.textContent ?? null];
    };
    const tools = () =>
      [...document.querySelectorAll("#detail .pane")].map((pane) =>
        [...pane.querySelectorAll(".tools [data-act]")].map((t) => `${t.dataset.act}:${t.getAttribute("aria-label")}:${t.title}`),
      );
    await p.expect(box, ["받아쓰는 중", "0%", null]);
    assert.deepEqual(await p.eval(tools), [["folder:폴더 열기:폴더 열기"], ["folder:폴더 열기:폴더 열기"]]);

    await p.fire("progress", { done: 3, id: "p", total: 8 });
    await p.expect(box, ["받아쓰는 중 · 3/8", "38%", null]);
    await p.fire("progress", { done: 0, id: "p", total: 0 });
    await p.expect(box, ["받아쓰는 중", "0%", null]);
    await p.fire("progress", { done: 3, id: "p", total: 8 });
    await p.expect(box, ["받아쓰는 중 · 3/8", "38%", null]);
    // Progress for another meeting is kept but does not redraw this one.
    await p.fire("progress", { done: 1, id: "other", total: 2 });

    await answer(read({ stage: "회의록 정리 중" }, null, "[00:01] 나: 네"));
    await p.expect(box, ["회의록 정리 중 · 3/8", "100%", null]);
    assert.deepEqual(await p.eval(tools), [["folder:폴더 열기:폴더 열기"], ["copy:받아쓰기 복사:받아쓰기 복사", "folder:폴더 열기:폴더 열기"]]);

    // "done" drops the progress entry: a later processing record shows no counts.
    await answer(read({ status: "done", stage: "" }, "# 끝", "[00:01] 나: 네"));
    await p.expect(box, null);
    assert.deepEqual(await p.eval(tools), [
      ["copy:회의록 복사:회의록 복사", "redo:다시 정리:다시 정리", "folder:폴더 열기:폴더 열기"],
      ["copy:받아쓰기 복사:받아쓰기 복사", "folder:폴더 열기:폴더 열기"],
    ]);
    await answer(read({ stage: "" }));
    await p.expect(box, ["정리 중", "0%", null]);

    await answer(read({ status: "error", stage: "", error: '<img src=x> "끊김"' }));
    await p.expect(box, ["정리 실패", null, '<img src=x> "끊김"']);
    assert.equal(await p.eval(() => document.querySelectorAll("#detail img").length), 0);
    assert.deepEqual((await p.eval(tools))[0], ["redo:다시 정리:다시 정리", "folder:폴더 열기:폴더 열기"]);

    await answer(read({ status: "error", stage: "회의록 정리 실패", error: "" }));
    await p.expect(box, ["회의록 정리 실패", null, ""]);

    await answer(read({ status: "recording", stage: "" }));
    await p.expect(box, ["녹음 중", null, null]);
    await p.close();
  });

  test("a meeting event's record outranks the copy on disk", async () => {
    // meta.json could not be written: the disk still says "recording" while the run has failed.
    const m = meta({ id: "full", title: "디스크 찬 회의", status: "recording", stage: "" });
    const failed = { ...m, status: "error", stage: "받아쓰기 실패", error: "No space left on device (os error 28)" };
    const p = await h.open({ list_meetings: [m], read_meeting: { meta: m, summary: null, transcript: null }, reprocess: null });
    const seen = () => {
      const s = document.querySelector("#detail .state");
      return {
        tag: document.querySelector('#list .item[data-id="full"] .st')?.className ?? null,
        label: document.querySelector('#list .item[data-id="full"] .st')?.textContent ?? null,
        box: s ? [s.querySelector("p").textContent, s.querySelector(".err")?.textContent ?? null] : null,
        tools: [...document.querySelectorAll('#detail [data-pane="summary"] .tools [data-act]')].map((t) => t.dataset.act),
      };
    };
    await p.expect(seen, { tag: "st recording", label: "녹음 중", box: ["녹음 중", null], tools: ["folder"] });
    await p.fire("meeting", failed);
    const shown = { tag: "st error", label: "정리 실패", box: ["받아쓰기 실패", "No space left on device (os error 28)"], tools: ["redo", "folder"] };
    await p.expect(seen, shown);
    // A later refresh from disk keeps it.
    await p.page.click('#list .item[data-id="full"]');
    await p.waitCalls("read_meeting", 3);
    await p.expect(seen, shown);

    await p.page.click('#detail [data-pane="summary"] [data-act="redo"]');
    await p.waitCalls("reprocess", 1);
    assert.deepEqual(await p.calls("reprocess"), [{ id: "full" }]);
    // The run's next record replaces it.
    await p.fire("meeting", { ...failed, status: "processing", stage: "받아쓰는 중", error: "" });
    await p.expect(seen, { tag: "st processing", label: "정리 중", box: ["받아쓰는 중", null], tools: ["folder"] });
    await p.close();
  });

  test("tabs, scroll memory, redo and folder", async () => {
    const long = Array.from({ length: 300 }, (_, i) => `[00:${String(i % 60).padStart(2, "0")}] 상대: 줄 ${i}`).join("\n");
    const m = meta({ id: "s" });
    const p = await h.open(
      { list_meetings: [m], read_meeting: { meta: m, summary: "# 회의록", transcript: long }, reprocess: null, reveal: { reject: "열 수 없음" } },
      { width: 900 },
    );
    const panes = () => [...document.querySelectorAll("#detail .tab, #detail .pane")].map((e) => e.classList.contains("on"));
    await p.expect(panes, [true, false, true, false]);
    await p.page.click('#detail .tab[data-tab="transcript"]');
    await p.expect(panes, [false, true, false, true]);
    assert.equal((await p.calls("read_meeting")).length, 1); // nothing reloaded

    await p.eval(() => {
      document.querySelector('[data-pane="transcript"] .pane-body').scrollTop = 500;
    });
    await p.fire("progress", { done: 1, id: "s", total: 1 }); // shows the same meeting again
    await p.waitCalls("read_meeting", 2);
    await p.expect(() => document.querySelector('[data-pane="transcript"] .pane-body').scrollTop, 500);
    await p.expect(panes, [false, true, false, true]); // the chosen tab stays

    // Choosing a meeting in the list goes back to the minutes tab.
    await p.page.click('#list .item[data-id="s"]');
    await p.waitCalls("read_meeting", 3);
    await p.expect(panes, [true, false, true, false]);

    await p.page.click('#detail [data-pane="summary"] [data-act="redo"]');
    await p.page.click('#detail [data-pane="summary"] [data-act="folder"]');
    await p.waitCalls("reveal", 1);
    assert.deepEqual(await p.calls("reprocess"), [{ id: "s" }]);
    assert.deepEqual(await p.calls("reveal"), [{ id: "s" }]);
    await p.close();
  });

  test("a hidden pane keeps its scroll position through tab changes, redraws and a wider window", async () => {
    const lines = (n, who) => Array.from({ length: n }, (_, i) => `[00:${String(i % 60).padStart(2, "0")}] ${who}: 줄 ${i}`).join("\n");
    const minutes = (n) => Array.from({ length: n }, (_, i) => `- 항목 **${i}** 내용`).join("\n");
    const m = meta({ id: "s" });
    const other = meta({ id: "o", title: "다른 회의" });
    const read = (summary, transcript) => ({ byId: { s: { meta: m, summary, transcript }, o: { meta: other, summary: minutes(200), transcript: lines(300, "나") } } });
    const p = await h.open({ list_meetings: [m, other], read_meeting: read(minutes(200), lines(300, "상대")) }, { width: 900 });
    const scroll = () => Object.fromEntries([...document.querySelectorAll("#detail .pane")].map((e) => [e.dataset.pane, e.querySelector(".pane-body").scrollTop]));
    const scrollTo = (key, top) => p.eval(([k, t]) => {
      document.querySelector(`[data-pane="${k}"] .pane-body`).scrollTop = t;
    }, [key, top]);
    const tab = async (key) => {
      await p.page.click(`#detail .tab[data-tab="${key}"]`);
      await p.expect((k) => document.querySelector(`.pane[data-pane="${k}"]`).checkVisibility(), true, key);
    };
    await p.expect(() => document.querySelectorAll("#detail .md li").length, 200);

    await scrollTo("summary", 300);
    await p.expect(scroll, { summary: 300, transcript: 0 });
    await tab("transcript");
    await scrollTo("transcript", 500);
    await p.expect(scroll, { summary: 0, transcript: 500 }); // a hidden body reads 0
    await tab("summary");
    await p.expect(scroll, { summary: 300, transcript: 0 });

    // Redraws while the transcript is hidden: new minutes, then a new transcript.
    for (const [summary, transcript] of [
      [minutes(201), lines(300, "상대")],
      [minutes(201), lines(301, "상대")],
    ]) {
      await p.script("read_meeting", read(summary, transcript));
      await p.fire("meeting", m);
      await p.expect(() => [document.querySelectorAll("#detail .md li").length, document.querySelector("#detail .tr").textContent.split("\n").length], [201, transcript.split("\n").length]);
      await p.expect(scroll, { summary: 300, transcript: 0 });
    }
    await tab("transcript");
    await p.expect(scroll, { summary: 0, transcript: 500 });

    // A wider window shows both panes, each where it was left.
    await p.page.setViewportSize({ width: 1280, height: 760 });
    await p.expect(scroll, { summary: 300, transcript: 500 });

    // Another meeting starts at the top.
    await p.page.click('#list .item[data-id="o"]');
    await p.expect(() => document.querySelector("#detail .tr")?.textContent.includes("나  줄 0"), true);
    await p.expect(scroll, { summary: 0, transcript: 0 });
    await p.close();
  });

  test("progress moves the bar only; a pane is redrawn only when its text or record changes", async () => {
    // A long run's texts: about 80,000 characters of transcript, minutes with to-dos.
    const transcript = Array.from({ length: 2400 }, (_, i) => `[${String(Math.floor(i / 60)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}] ${i % 2 ? "상대" : "나"}: 오늘 안건은 다음 달 행사와 예산입니다`).join("\n");
    assert.ok(transcript.length >= 80000);
    const m = meta({ id: "big", status: "processing", stage: "받아쓰는 중" });
    const p = await h.open({ list_meetings: [m], read_meeting: { meta: m, summary: null, transcript } });
    await p.expect(() => document.querySelector("#detail .tr")?.childElementCount > 0, true);
    // Tags the nodes drawn now and counts every change below the panes from here on.
    const watch = () =>
      p.eval(() => {
        const panes = document.querySelector("#detail .panes");
        window.__drawn = { panes, md: panes.querySelector(".md, [data-pane=summary] .empty"), tr: panes.querySelector(".tr, [data-pane=transcript] .empty"), tools: [...panes.querySelectorAll(".tools")].map((t) => t.innerHTML) };
        window.__changes = [];
        window.__observer?.disconnect();
        window.__observer = new MutationObserver((records) => {
          for (const r of records) window.__changes.push(r.target.closest?.("[data-pane]")?.dataset.pane ?? r.target.parentElement?.closest("[data-pane]")?.dataset.pane ?? "panes");
        });
        window.__observer.observe(panes, { childList: true, subtree: true, characterData: true, attributes: true });
      });
    const drawnNow = () => {
        const panes = document.querySelector("#detail .panes");
        const s = document.querySelector("#detail .state");
        return {
          panesKept: panes === window.__drawn.panes,
          mdKept: window.__drawn.md.isConnected,
          trKept: window.__drawn.tr.isConnected,
          changed: [...new Set(window.__changes)].sort(),
          state: s ? [s.querySelector("p").textContent, s.querySelector(".track i")?.style.width ?? null] : null,
        };
      };
    const drawn = () => p.eval(drawnNow);
    await watch();
    const reads = (await p.calls("read_meeting")).length;
    for (const done of [0, 1, 2, 3, 5, 8]) {
      await p.fire("progress", { done, id: "big", total: 8 });
      await p.expect(() => document.querySelector("#detail .state p").textContent, `받아쓰는 중 · ${done}/8`);
    }
    assert.deepEqual(await drawn(), { panesKept: true, mdKept: true, trKept: true, changed: [], state: ["받아쓰는 중 · 8/8", "100%"] });
    assert.equal((await p.calls("read_meeting")).length, reads, "a progress event reads nothing");

    // Record changes, each with what must be redrawn and what must stay.
    const steps = [
      // stage only: the state box changes, no pane does
      [{ stage: "회의록 정리 중" }, null, transcript, { mdKept: true, trKept: true, changed: [], state: ["회의록 정리 중 · 8/8", "100%"] }],
      // the minutes arrive and the run ends: the minutes pane and its tools, not the transcript
      [{ status: "done", stage: "" }, "# 주간 회의\n- [ ] **초청장** 보내기", transcript, { mdKept: false, trKept: true, changed: ["summary"], state: null }],
      // the same answer again: nothing changes
      [{ status: "done", stage: "" }, "# 주간 회의\n- [ ] **초청장** 보내기", transcript, { mdKept: true, trKept: true, changed: [], state: null }],
      // a new transcript: only that pane
      [{ status: "done", stage: "" }, "# 주간 회의\n- [ ] **초청장** 보내기", `${transcript}\n[27:00] 나: 끝`, { mdKept: true, trKept: false, changed: ["transcript"], state: null }],
      // a failed rerun: a new state box; both texts and all tools stay as drawn
      [{ status: "error", stage: "회의록 정리 실패", error: "HTTP 503" }, "# 주간 회의\n- [ ] **초청장** 보내기", `${transcript}\n[27:00] 나: 끝`, { mdKept: true, trKept: true, changed: [], state: ["회의록 정리 실패", null] }],
    ];
    for (const [fields, summary, text, expected] of steps) {
      await watch();
      const record = { ...m, ...fields };
      await p.script("read_meeting", { meta: record, summary, transcript: text });
      const before = (await p.calls("read_meeting")).length;
      await p.fire("meeting", record);
      await p.waitCalls("read_meeting", before + 1);
      await p.expect(drawnNow, { panesKept: true, ...expected });
      await new Promise((ok) => setTimeout(ok, 150)); // and nothing more follows
      assert.deepEqual(await drawn(), { panesKept: true, ...expected }, JSON.stringify(fields));
    }
    await p.close();
  });

  test("redo and folder act on the meeting shown, not on a recording just started", async () => {
    const m = meta({ id: "shown" });
    const p = await h.open({
      list_meetings: [m],
      read_meeting: { meta: m, summary: "# 회의록", transcript: null },
      start_recording: { hold: true },
      reprocess: null,
      reveal: null,
    });
    await p.expectText("#detail .md", "회의록");
    await p.page.click("#rec");
    await p.waitCalls("start_recording", 1);
    await p.script("status", RECORDING); // the shell's word once the recording runs
    await p.release(0, { value: meta({ id: "live", status: "recording" }) });
    await p.expect(() => document.getElementById("rec").classList.contains("on"), true);
    await p.page.click('#detail [data-pane="summary"] [data-act="redo"]');
    await p.page.click('#detail [data-pane="summary"] [data-act="folder"]');
    await p.waitCalls("reveal", 1);
    assert.deepEqual([await p.calls("reprocess"), await p.calls("reveal")], [[{ id: "shown" }], [{ id: "shown" }]]);
    await p.close();
  });

  test("copy puts the pane's text on the clipboard and shows a check for a while", async () => {
    const m = meta({ id: "c" });
    const summary = "# 회의록\n- [ ] 할 일";
    const transcript = "[00:01] 나: 안녕\n[00:02] 상대: 네";
    const p = await h.open({ list_meetings: [m], read_meeting: { meta: m, summary, transcript } }, { width: 1400 });
    const button = (pane) => `#detail [data-pane="${pane}"] [data-act="copy"]`;
    for (const [pane, text] of [
      ["summary", summary],
      ["transcript", transcript],
    ]) {
      const before = await p.eval((s) => document.querySelector(s).innerHTML, button(pane));
      await p.page.click(button(pane));
      await p.expect((s) => document.querySelector(s).classList.contains("ok"), true, button(pane));
      assert.equal(await p.eval(() => navigator.clipboard.readText()), text);
      assert.notEqual(await p.eval((s) => document.querySelector(s).innerHTML, button(pane)), before);
      await p.expect((s) => [document.querySelector(s).classList.contains("ok"), document.querySelector(s).innerHTML], [false, before], button(pane));
    }
    await p.close();
  });
});

describe("update bar", () => {
  test("announced, then a vanished update keeps the button reading 설치 중", async () => {
    const p = await h.open({ install_update: null });
    assert.equal(await p.eval(isHidden, "update"), true);
    await p.fire("update", "0.2.0");
    await p.expect(() => [document.getElementById("update").hidden, document.getElementById("update-v").textContent], [false, "0.2.0"]);
    await p.page.click("#update-go");
    await p.waitCalls("install_update", 1);
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal(await p.eval(() => document.getElementById("update-go").textContent), "설치 중");
    await p.close();
  });

  test("a refused install shows the refusal on the button", async () => {
    const p = await h.open({ install_update: { reject: "녹음이 끝난 뒤 설치" } });
    await p.fire("update", "0.2.0");
    await p.page.click("#update-go");
    await p.expectText("#update-go", "녹음이 끝난 뒤 설치");
    await p.close();
  });
});

describe("settings sheet", () => {
  test("opens with the glossary, saves, closes without saving, stays open on a refusal", async () => {
    const p = await h.open({ get_glossary: "홍길동 목사\nQXVR", set_glossary: null });
    await p.page.click("#open-settings");
    await p.expect(
      () => [
        document.getElementById("settings").hidden,
        document.getElementById("glossary").value,
        document.activeElement.id,
        document.getElementById("account").textContent,
      ],
      [false, "홍길동 목사\nQXVR", "glossary", "me@example.test"],
    );
    await p.page.click("#settings-close");
    await p.expect(isHidden, true, "settings");
    assert.deepEqual(await p.calls("set_glossary"), []);

    await p.page.click("#open-settings");
    await p.expect(isHidden, false, "settings");
    await p.page.fill("#glossary", "새빛마을");
    const url = p.page.url();
    await p.page.click("#settings .primary");
    await p.expect(isHidden, true, "settings");
    assert.deepEqual(await p.calls("set_glossary"), [{ glossary: "새빛마을" }]);
    assert.equal(p.page.url(), url);

    await p.script("set_glossary", { reject: "저장 실패" });
    await p.page.click("#open-settings");
    await p.expect(isHidden, false, "settings");
    await p.eval(() => document.getElementById("settings-form").requestSubmit());
    await p.waitCalls("set_glossary", 2);
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal(await p.eval(isHidden, "settings"), false);

    // A refused logout changes nothing.
    await p.script("logout", { reject: "저장 실패" });
    await p.page.click("#logout");
    await p.waitCalls("logout", 1);
    await new Promise((ok) => setTimeout(ok, 100));
    assert.deepEqual(await p.eval(() => [document.getElementById("settings").hidden, document.getElementById("setup").hidden]), [false, true]);
    await p.close();
  });

  test("a refused glossary read does not open an empty sheet", async () => {
    const p = await h.open({ get_glossary: { reject: "읽기 실패" } });
    await p.page.click("#open-settings");
    await p.waitCalls("get_glossary", 1);
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal(await p.eval(isHidden, "settings"), true);
    await p.close();
  });
});

describe("keyboard", () => {
  const active = () => document.activeElement?.id || document.activeElement?.tagName;

  test("Escape closes the settings sheet as 닫기 does, not while composing or under the sign-in card", async () => {
    const p = await h.open({ get_glossary: "홍길동 목사", set_glossary: null });
    await p.page.click("#open-settings");
    await p.expect(active, "glossary");
    await p.page.fill("#glossary", "바뀐 글");
    await p.page.keyboard.press("Escape");
    await p.expect(isHidden, true, "settings");
    assert.deepEqual(await p.calls("set_glossary"), []);

    // Opened again it shows the stored glossary, not the abandoned text.
    await p.page.click("#open-settings");
    await p.expect(() => [document.getElementById("settings").hidden, document.getElementById("glossary").value], [false, "홍길동 목사"]);
    // An Escape that ends an input method's composition leaves the sheet open.
    await p.eval(() =>
      document
        .getElementById("glossary")
        .dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", isComposing: true, bubbles: true, cancelable: true })),
    );
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal(await p.eval(isHidden, "settings"), false);

    // Under the sign-in card the sheet cannot be reached, so Escape leaves it as it is.
    await p.fire("meeting", meta({ status: "error", error: "로그인이 만료됨: 401" }));
    await p.expect(isHidden, false, "setup");
    await p.page.keyboard.press("Escape");
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal(await p.eval(isHidden, "settings"), false);
    assert.deepEqual(await p.calls("set_glossary"), []);
    await p.close();
  });

  const behind = () => [...document.body.children].filter((e) => e.tagName !== "SCRIPT" && e.hidden === false && e.inert).map((e) => e.id || e.tagName);
  // Tries to reach the record button behind an overlay with the keyboard: focus it, press Enter.
  const pressRecordBehind = async (p) => {
    const focused = await p.eval(() => {
      document.getElementById("rec").focus();
      return document.activeElement?.id ?? null;
    });
    await p.page.keyboard.press("Enter");
    return focused;
  };

  test("the settings sheet holds the keyboard and gives it back to the settings button", async () => {
    const p = await h.open({ get_glossary: "홍길동", set_glossary: null, start_recording: meta({ status: "recording" }) });
    await p.expect(() => document.getElementById("rec").disabled, false);
    await p.page.click("#open-settings");
    await p.expect(active, "glossary");
    assert.deepEqual(await p.eval(behind), ["rec-bar", "MAIN"]);
    const order = [];
    for (let i = 0; i < 5; i += 1) {
      await p.page.keyboard.press("Tab");
      order.push(await p.eval(() => document.activeElement?.id || document.activeElement?.textContent));
    }
    assert.deepEqual(order, ["settings-close", "저장", "logout", "glossary", "settings-close"]);
    await p.page.keyboard.press("Shift+Tab");
    await p.page.keyboard.press("Shift+Tab");
    await p.expect(active, "logout");
    await p.page.keyboard.press("Tab");
    await p.expect(active, "glossary");
    assert.notEqual(await pressRecordBehind(p), "rec");
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal((await p.calls("start_recording")).length, 0);

    await p.page.keyboard.press("Escape");
    await p.expect(isHidden, true, "settings");
    await p.expect(active, "open-settings");
    assert.deepEqual(await p.eval(behind), []);
    await p.page.keyboard.press("Enter"); // opens the sheet again
    await p.expect(active, "glossary");
    await p.page.click("#settings-close");
    await p.expect(active, "open-settings");
    await p.close();
  });

  test("the sign-in card holds the keyboard, also over an open sheet", async () => {
    const p = await h.open({ get_account: "", login: { hold: true }, get_glossary: "", start_recording: meta({ status: "recording" }) });
    await p.expect(isHidden, false, "setup");
    await p.expect(active, "login");
    assert.deepEqual(await p.eval(behind), ["rec-bar", "MAIN"]);
    for (const key of ["Tab", "Tab", "Shift+Tab"]) {
      await p.page.keyboard.press(key);
      assert.equal(await p.eval(active), "login", key);
    }
    assert.notEqual(await pressRecordBehind(p), "rec");
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal((await p.calls("start_recording")).length, 0);
    // Enter on the card's own button signs in.
    await p.page.focus("#login");
    await p.page.keyboard.press("Enter");
    await p.waitCalls("login", 1);
    await p.release(0, { value: "kim@example.test" });
    await p.expect(isHidden, true, "setup");
    assert.deepEqual(await p.eval(behind), []);

    // A run that needs a new sign-in brings the card over the open sheet: the sheet is behind too.
    await p.page.click("#open-settings");
    await p.expect(active, "glossary");
    await p.fire("meeting", meta({ status: "error", error: "로그인이 만료됨: 401" }));
    await p.expect(active, "login");
    assert.deepEqual(await p.eval(behind), ["rec-bar", "MAIN", "settings"]);
    await p.page.keyboard.press("Tab");
    assert.equal(await p.eval(active), "login");
    await p.close();
  });

  test("the title input shows a focus ring", async () => {
    const p = await h.open();
    const box = await p.eval(() => {
      const r = document.getElementById("title").getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    });
    // The band just outside the input, where a ring is drawn; the caret and the text are inside.
    const around = { x: box.x - 6, y: box.y - 6, width: box.width + 12, height: 6 };
    const before = await p.page.screenshot({ clip: around });
    await p.page.focus("#rec");
    await p.page.keyboard.press("Tab");
    await p.expect(active, "title");
    const ring = await p.eval(() => {
      const s = getComputedStyle(document.getElementById("title"));
      const probe = document.createElement("i");
      probe.style.color = "var(--acc)";
      document.body.append(probe);
      const acc = getComputedStyle(probe).color;
      probe.remove();
      return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) >= 2, accent: s.outlineColor === acc };
    });
    assert.deepEqual(ring, { style: "solid", width: true, accent: true });
    await new Promise((ok) => setTimeout(ok, 50));
    const focused = await p.page.screenshot({ clip: around });
    assert.notDeepEqual(focused, before, "the ring is drawn");
    await p.close();
  });

  test("after a recording stops the focus is back on the record button", async () => {
    const started = meta({ id: "new", status: "recording" });
    const stopped = { ...started, status: "processing" };
    const p = await h.open({
      start_recording: { hold: true },
      stop_recording: { hold: true },
      read_meeting: { meta: stopped, summary: null, transcript: null },
    });
    await p.expect(() => document.getElementById("rec").disabled, false);
    await p.page.focus("#rec");
    await p.page.keyboard.press("Space");
    await p.waitCalls("start_recording", 1);
    await p.script("status", RECORDING);
    await p.release(0, { value: started });
    await p.expect(recButton, STOP);
    await p.expect(active, "rec");

    // Space again stops it; the list refresh and the shown meeting keep the focus on the button.
    await p.script("list_meetings", [stopped]);
    await p.page.keyboard.press("Space");
    await p.waitCalls("stop_recording", 1);
    await p.script("status", IDLE);
    await p.release(1, { value: stopped });
    await p.expect(recButton, START);
    await p.expectText("#list .sel .t", "주간 회의");
    await p.expect(active, "rec");

    // Focus the user moved elsewhere while the stop was out stays where it went.
    await p.page.keyboard.press("Space");
    await p.script("status", RECORDING);
    await p.release(2, { value: started });
    await p.expect(recButton, STOP);
    await p.page.keyboard.press("Space");
    await p.waitCalls("stop_recording", 2);
    await p.script("get_glossary", "");
    await p.page.click("#open-settings");
    await p.expect(active, "glossary");
    await p.script("status", IDLE);
    await p.release(3, { value: stopped });
    await p.expect(recButton, START);
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal(await p.eval(active), "glossary");
    await p.close();
  });
});
