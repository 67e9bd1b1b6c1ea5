"use strict";

(() => {
  const shell = window.shell;
  const $ = (id) => document.getElementById(id);

  const STATUS = { recording: "녹음 중", processing: "정리 중", done: "", error: "정리 실패" };
  const PANES = [
    { key: "summary", label: "회의록" },
    { key: "transcript", label: "받아쓰기" },
  ];

  const svg = (body) => `<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">${body}</svg>`;
  const ICON = {
    copy: svg('<rect x="9" y="9" width="11" height="11" rx="2.2"/><path d="M15 9V6.2A2.2 2.2 0 0 0 12.8 4H6.2A2.2 2.2 0 0 0 4 6.2v6.6A2.2 2.2 0 0 0 6.2 15H9"/>'),
    check: svg('<path d="M5 12.5l4.5 4.5L19 7.5"/>'),
    redo: svg('<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4v4.5H15"/>'),
    folder: svg('<path d="M3.5 7.2c0-1 .8-1.7 1.7-1.7h4.1l2.1 2.4h7.4c1 0 1.7.8 1.7 1.7v7.6c0 1-.8 1.8-1.7 1.8H5.2c-1 0-1.7-.8-1.7-1.8z"/>'),
  };

  // Page state; nothing of it outlives a reload.
  let recording = false;
  let busy = false;
  let pressed = 0; // record-button commands sent so far; a status asked before the last one is stale
  let selected = null;
  let tab = "summary";
  const progress = new Map();
  let account = "";
  const copies = { summary: "", transcript: "" };
  let shown = null; // id the detail pane currently shows
  // The last record each "meeting" event carried: the program's own word on a meeting, newer than
  // what its meta.json says when a write of that file failed.
  const told = new Map();
  const copyTimers = new WeakMap();

  const invoke = (command, args) => shell.invoke(command, args);

  // ---- text functions ----

  function escapeHtml(text) {
    return String(text ?? "")
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;");
  }

  const pad2 = (n) => String(n).padStart(2, "0");

  function clock(s) {
    s = Math.max(0, Math.floor(Number(s) || 0));
    const h = Math.floor(s / 3600);
    const m = Math.floor(s / 60) % 60;
    const x = s % 60;
    return h === 0 ? `${pad2(m)}:${pad2(x)}` : `${h}:${pad2(m)}:${pad2(x)}`;
  }

  function duration(s) {
    s = Number(s) || 0;
    return s < 60 ? "1분 미만" : `${Math.round(s / 60)}분`;
  }

  // The record's start time is RFC 3339 with a numeric offset and up to nine fraction digits,
  // more than some engines' own parser takes; read it by hand and fall back to Date.
  const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

  function parseStarted(text) {
    const m = RFC3339.exec(String(text ?? ""));
    if (!m) return new Date(text);
    const ms = m[7] ? Math.floor(Number(`0.${m[7]}`) * 1000) : 0;
    let t = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], ms);
    if (!m[8]) t -= (m[9] === "-" ? -1 : 1) * (+m[10] * 60 + +m[11]) * 60000;
    return new Date(t);
  }

  function dateText(started) {
    const d = parseStarted(started);
    if (Number.isNaN(d.getTime())) return "";
    return `${d.getMonth() + 1}월 ${d.getDate()}일 ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  }

  function level(v) {
    if (typeof v !== "number" || !(v > 0)) return 0;
    return Math.min(100, Math.round(Math.sqrt(v) * 140));
  }

  // ---- minutes and transcript ----

  function inline(text) {
    return escapeHtml(text).replace(/\*\*([\s\S]+?)\*\*/g, "<strong>$1</strong>");
  }

  const HEADING = /^(#{1,3})\s+([\s\S]*)$/;
  const TODO = /^\s*[-*]\s+\[([ xX])\]\s+([\s\S]*)$/;
  const BULLET = /^\s*[-*]\s+([\s\S]*)$/;

  function markdown(text) {
    const out = [];
    let open = false;
    const openList = () => {
      if (!open) out.push("<ul>");
      open = true;
    };
    const closeList = () => {
      if (open) out.push("</ul>");
      open = false;
    };
    for (let line of text.split("\n")) {
      if (line.endsWith("\r")) line = line.slice(0, -1);
      line = line.replace(/\s+$/, "");
      let m;
      if ((m = HEADING.exec(line))) {
        closeList();
        const n = m[1].length;
        out.push(`<h${n}>${inline(m[2])}</h${n}>`);
      } else if ((m = TODO.exec(line))) {
        openList();
        const cls = m[1] === " " ? "todo" : "todo done";
        out.push(`<li class="${cls}">${inline(m[2])}</li>`);
      } else if ((m = BULLET.exec(line))) {
        openList();
        out.push(`<li>${inline(m[1])}</li>`);
      } else if (line === "") {
        closeList();
      } else {
        closeList();
        out.push(`<p>${inline(line)}</p>`);
      }
    }
    closeList();
    return out.join("");
  }

  const STAMPED = /^\[([0-9:]+)\]\s*(나|상대):\s*([\s\S]*)$/;

  function transcript(text) {
    return text
      .split("\n")
      .map((line) => {
        const m = STAMPED.exec(line);
        if (!m) return escapeHtml(line);
        const who = m[2] === "나" ? "me" : "you";
        return `<span class="ts">${m[1]}</span>  <span class="${who}">${m[2]}</span>  ${escapeHtml(m[3])}`;
      })
      .join("\n");
  }

  // ---- sign-in ----

  function showSignIn(show) {
    $("setup").hidden = !show;
    holdKeyboard();
  }

  // A rejection is not a sign-out (the keyring did not answer, say): the card says why.
  async function checkAccount() {
    try {
      account = (await invoke("get_account")) || "";
    } catch (e) {
      $("login-msg").textContent = String(e);
      showSignIn(true);
      return;
    }
    showSignIn(account === "");
  }

  async function onLogin() {
    const button = $("login");
    const label = $("login-label");
    $("login-msg").textContent = "";
    button.disabled = true;
    label.textContent = "브라우저에서 로그인 중";
    try {
      account = (await invoke("login")) || "";
      showSignIn(false);
    } catch (e) {
      $("login-msg").textContent = String(e);
    }
    button.disabled = false;
    label.textContent = "구글 계정으로 로그인";
    holdKeyboard(); // the disabled button lost the focus
  }

  // ---- overlays ----

  // The sign-in card covers everything, the settings sheet everything else; the page behind the
  // open one takes neither focus nor clicks.
  let sheetWasOpen = false;

  function openOverlay() {
    if (!$("setup").hidden) return $("setup");
    if (!$("settings").hidden) return $("settings");
    return null;
  }

  function controls(overlay) {
    return [...overlay.querySelectorAll("button, input, textarea, select, a[href], [tabindex]")].filter(
      (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
    );
  }

  function holdKeyboard() {
    const overlay = openOverlay();
    for (const el of document.body.children) {
      if (el.tagName !== "SCRIPT") el.inert = overlay !== null && el !== overlay;
    }
    const sheetOpen = overlay === $("settings");
    if (overlay && !overlay.contains(document.activeElement)) controls(overlay)[0]?.focus();
    else if (!overlay && sheetWasOpen) $("open-settings").focus();
    sheetWasOpen = sheetOpen;
  }

  // Tab and Shift+Tab go round the open overlay's controls.
  function onTab(e) {
    const overlay = openOverlay();
    if (!overlay) return;
    const items = controls(overlay);
    const i = items.indexOf(document.activeElement);
    const last = items.length - 1;
    if (i === -1 || (e.shiftKey ? i === 0 : i === last)) {
      e.preventDefault();
      items[e.shiftKey ? last : 0]?.focus();
    }
  }

  // ---- recording ----

  function showMessage(text) {
    const msg = $("rec-msg");
    msg.textContent = text;
    msg.hidden = false;
  }

  // The button, the bar and the title box follow the recording flag.
  function showRecording() {
    const button = $("rec");
    const label = recording ? "녹음 끝" : "녹음 시작";
    button.classList.toggle("on", recording);
    $("rec-bar").classList.toggle("live", recording);
    button.setAttribute("aria-label", label);
    button.title = label;
    if (!recording) $("clock").textContent = "00:00";
    $("title").disabled = recording;
  }

  // The shell knows whether a recording runs; a page loaded anew during one (a reload, or the
  // shell's reload after the page's process died) learns it here, so that its button can stop it.
  // Only while no record-button command is out: that command's result is the newer word.
  function takeRecordingFlag(s, askedAt) {
    if (busy || askedAt !== pressed || !s || typeof s.recording !== "boolean") return;
    if (s.recording === recording) return;
    recording = s.recording;
    showRecording();
  }

  async function onRecord() {
    if (busy) return;
    busy = true;
    pressed += 1;
    const button = $("rec");
    const title = $("title");
    button.disabled = true;
    $("rec-msg").hidden = true;
    try {
      if (!recording) {
        const meta = await invoke("start_recording", { title: title.value });
        recording = true;
        selected = meta.id;
      } else {
        const meta = await invoke("stop_recording");
        recording = false;
        title.value = "";
        selected = meta.id;
        if (Array.isArray(meta.warnings) && meta.warnings.length > 0) showMessage(meta.warnings.join(" · "));
        await refreshList();
      }
    } catch (e) {
      showMessage(String(e));
    }
    showRecording();
    button.disabled = false;
    busy = false;
    // Disabling the button took the focus away; a keyboard user gets it back to stop or start
    // again, unless the focus has meanwhile gone somewhere of the user's choosing.
    const active = document.activeElement;
    if (!active || active === document.body || active === button) button.focus();
  }

  function meters() {
    const [mic, sys] = document.querySelectorAll(".meter");
    return { mic, sys };
  }

  // The first call also unlocks the record button: until the shell has said whether a recording
  // runs, a click could only send the wrong command.
  async function statusLoop(first = false) {
    try {
      const askedAt = pressed;
      const s = await invoke("status");
      takeRecordingFlag(s, askedAt);
      if (s && s.recording) {
        $("clock").textContent = clock(s.seconds);
        $("m-mic").style.width = `${level(s.mic)}%`;
        $("m-sys").style.width = `${level(s.sys)}%`;
        const { mic, sys } = meters();
        mic.classList.toggle("off", s.mic_ok === false);
        sys.classList.toggle("off", s.sys_ok === false);
      } else if (!recording) {
        $("m-mic").style.width = "0%";
        $("m-sys").style.width = "0%";
      }
    } catch {
      // a missed update; the next one comes 100 ms later
    }
    if (first) $("rec").disabled = false;
    setTimeout(statusLoop, 100);
  }

  // ---- meeting list ----

  function itemHtml(meta) {
    const cls = meta.id === selected ? "item sel" : "item";
    const title = meta.title ? escapeHtml(meta.title) : "제목 없는 회의";
    const status = String(meta.status ?? "");
    const tag =
      status === "done"
        ? ""
        : `<span class="st ${escapeHtml(status)}">${escapeHtml(Object.hasOwn(STATUS, status) ? STATUS[status] : "")}</span>`;
    return (
      `<button class="${cls}" type="button" data-id="${escapeHtml(meta.id)}">` +
      `<span class="t">${title}</span>` +
      `<span class="s"><span class="when">${escapeHtml(dateText(meta.started))} · ${duration(meta.seconds)}</span> ${tag}</span>` +
      `</button>`
    );
  }

  async function refreshList() {
    let list;
    try {
      list = await invoke("list_meetings");
    } catch {
      return;
    }
    const el = $("list");
    if (!Array.isArray(list) || list.length === 0) {
      el.innerHTML = '<p class="none">회의 없음</p>';
      return;
    }
    list = list.map((m) => told.get(m?.id) ?? m);
    el.innerHTML = list.map(itemHtml).join("");
    if (selected === null) {
      selected = list[0].id;
      el.firstElementChild.classList.add("sel"); // mark what the detail pane is about to show
    }
    if (selected !== null) await show(selected);
  }

  function onListClick(e) {
    const item = e.target.closest(".item");
    if (!item || !$("list").contains(item)) return;
    selected = item.dataset.id;
    tab = "summary";
    for (const el of $("list").querySelectorAll(".item")) el.classList.toggle("sel", el === item);
    show(selected);
  }

  // ---- detail pane ----

  // The state box as parts: the line, the bar's width in percent (processing only) and the
  // error line (error only); null when the record needs no box.
  function stateParts(meta) {
    const stage = String(meta.stage ?? "");
    switch (meta.status) {
      case "processing": {
        const p = progress.get(meta.id);
        const counted = p && p.total > 0;
        let line = stage || "정리 중";
        if (counted) line += ` · ${Number(p.done)}/${Number(p.total)}`;
        let bar = 0;
        if (stage === "회의록 정리 중") bar = 100;
        else if (counted) bar = Math.round((p.done / p.total) * 100);
        return { line, bar, err: null };
      }
      case "error":
        return { line: stage || "정리 실패", bar: null, err: String(meta.error ?? "") };
      case "recording":
        return { line: "녹음 중", bar: null, err: null };
      default:
        return null;
    }
  }

  function stateHtml(parts) {
    if (!parts) return "";
    const bar = parts.bar === null ? "" : `<div class="track"><i style="width:${parts.bar}%"></i></div>`;
    const err = parts.err === null ? "" : `<p class="err">${escapeHtml(parts.err)}</p>`;
    return `<div class="state"><p>${escapeHtml(parts.line)}</p>${err}${bar}</div>`;
  }

  // Brings the state box in line with the record. A box of the same kind keeps its elements, so
  // the bar's width change animates and nothing around it is laid out anew.
  function renderState(meta) {
    const parts = stateParts(meta);
    const pane = $("detail");
    const old = pane.querySelector(".state");
    const bar = old?.querySelector(".track i") ?? null;
    const err = old?.querySelector(".err") ?? null;
    if (old && parts && (bar !== null) === (parts.bar !== null) && (err !== null) === (parts.err !== null)) {
      const line = old.querySelector("p");
      if (line.textContent !== parts.line) line.textContent = parts.line;
      if (bar && bar.style.width !== `${parts.bar}%`) bar.style.width = `${parts.bar}%`;
      if (err && err.textContent !== parts.err) err.textContent = parts.err;
      return;
    }
    old?.remove();
    if (parts) pane.querySelector(".tabs").insertAdjacentHTML("afterend", stateHtml(parts));
  }

  function toolHtml(act, label) {
    const icon = act === "copy" ? ICON.copy : act === "redo" ? ICON.redo : ICON.folder;
    return `<button class="icon" type="button" data-act="${act}" aria-label="${label}" title="${label}">${icon}</button>`;
  }

  // What the detail pane was last built from: a new answer for the same meeting replaces only
  // the parts whose record fields or texts changed (a long transcript costs a lot to lay out).
  let built = null;
  // Each pane body's scroll position, kept while its pane is hidden (a hidden body reads 0).
  const scrolls = { summary: 0, transcript: 0 };
  const laidOut = new WeakMap();
  const reappear = new ResizeObserver((entries) => {
    for (const { target } of entries) {
      const visible = target.clientHeight > 0;
      if (visible && !laidOut.get(target)) target.scrollTop = scrolls[target.closest(".pane").dataset.pane];
      laidOut.set(target, visible);
    }
  });

  function onPaneScroll(e) {
    const body = e.target;
    if (!(body instanceof Element) || !body.classList.contains("pane-body")) return;
    if (body.clientHeight === 0) return; // hidden: its position is the remembered one
    scrolls[body.closest(".pane").dataset.pane] = body.scrollTop;
  }

  function paneContent(key, meta, summary, text) {
    if (key === "summary") {
      if (summary) return `<div class="md">${markdown(summary)}</div>`;
      return `<div class="empty">${meta.status === "done" ? "회의록 없음" : "정리가 끝나면 회의록"}</div>`;
    }
    return text ? `<div class="tr">${transcript(text)}</div>` : '<div class="empty">받아쓴 글 없음</div>';
  }

  async function show(id) {
    let detail;
    try {
      detail = await invoke("read_meeting", { id });
    } catch {
      return;
    }
    if (selected !== id) return; // a later selection shows itself
    if (!detail || !detail.meta) return;
    const meta = told.get(id) ?? detail.meta;
    const summary = typeof detail.summary === "string" ? detail.summary : "";
    const text = typeof detail.transcript === "string" ? detail.transcript : "";

    const tools = { summary: [], transcript: [] };
    if (summary) tools.summary.push(toolHtml("copy", "회의록 복사"));
    if (meta.status === "error" || meta.status === "done") tools.summary.push(toolHtml("redo", "다시 정리"));
    tools.summary.push(toolHtml("folder", "폴더 열기"));
    if (text) tools.transcript.push(toolHtml("copy", "받아쓰기 복사"));
    tools.transcript.push(toolHtml("folder", "폴더 열기"));
    // A pane's content follows from these; equal sources give equal markup.
    const sources = {
      summary: summary ? `md:${summary}` : `empty:${meta.status === "done"}`,
      transcript: text,
    };
    const next = {
      id,
      meta,
      sources,
      tools: { summary: tools.summary.join(""), transcript: tools.transcript.join("") },
    };

    const pane = $("detail");
    const on = (key) => (key === tab ? " on" : "");
    if (shown !== id || !built || built.id !== id) {
      scrolls.summary = 0;
      scrolls.transcript = 0;
      pane.innerHTML =
        '<div class="tabs">' +
        PANES.map((p) => `<button class="tab${on(p.key)}" type="button" data-tab="${p.key}">${p.label}</button>`).join("") +
        "</div>" +
        stateHtml(stateParts(meta)) +
        '<div class="panes">' +
        PANES.map(
          (p) =>
            `<section class="pane${on(p.key)}" data-pane="${p.key}">` +
            `<div class="pane-head"><span class="pane-label">${p.label}</span>` +
            `<div class="tools">${next.tools[p.key]}</div></div>` +
            `<div class="pane-body">${paneContent(p.key, meta, summary, text)}</div></section>`,
        ).join("") +
        "</div>";
      for (const body of pane.querySelectorAll(".pane-body")) reappear.observe(body);
    } else {
      for (const el of pane.querySelectorAll(".tab")) el.classList.toggle("on", el.dataset.tab === tab);
      for (const el of pane.querySelectorAll(".pane")) el.classList.toggle("on", el.dataset.pane === tab);
      renderState(meta);
      for (const p of PANES) {
        const section = pane.querySelector(`.pane[data-pane="${p.key}"]`);
        if (next.tools[p.key] !== built.tools[p.key]) section.querySelector(".tools").innerHTML = next.tools[p.key];
        if (next.sources[p.key] !== built.sources[p.key]) {
          const body = section.querySelector(".pane-body");
          if (body.clientHeight > 0) scrolls[p.key] = body.scrollTop;
          body.innerHTML = paneContent(p.key, meta, summary, text);
          if (body.clientHeight > 0) body.scrollTop = scrolls[p.key];
        }
      }
    }
    built = next;
    shown = id;
    copies.summary = summary;
    copies.transcript = text;
  }

  async function copy(button) {
    const key = button.closest(".pane").dataset.pane;
    try {
      await navigator.clipboard.writeText(copies[key]);
    } catch {
      return;
    }
    clearTimeout(copyTimers.get(button));
    button.innerHTML = ICON.check;
    button.classList.add("ok");
    copyTimers.set(
      button,
      setTimeout(() => {
        button.innerHTML = ICON.copy;
        button.classList.remove("ok");
      }, 1500),
    );
  }

  async function onDetailClick(e) {
    const tabButton = e.target.closest(".tab");
    if (tabButton) {
      tab = tabButton.dataset.tab;
      for (const el of $("detail").querySelectorAll(".tab")) el.classList.toggle("on", el.dataset.tab === tab);
      for (const el of $("detail").querySelectorAll(".pane")) el.classList.toggle("on", el.dataset.pane === tab);
      const body = $("detail").querySelector(`.pane[data-pane="${tab}"] .pane-body`);
      if (body && body.clientHeight > 0) body.scrollTop = scrolls[tab];
      return;
    }
    const tool = e.target.closest("[data-act]");
    if (!tool) return;
    // The tools act on the meeting the pane shows: right after a recording starts, or while
    // another meeting's answer is on its way, the selection already names a different one.
    const id = shown;
    switch (tool.dataset.act) {
      case "copy":
        await copy(tool);
        break;
      case "redo":
        try {
          await invoke("reprocess", { id });
        } catch {
          // the run reports through its events
        }
        break;
      case "folder":
        invoke("reveal", { id }).catch(() => {});
        break;
    }
  }

  // ---- events ----

  function onMeeting(meta) {
    if (!meta) return;
    if (typeof meta.id === "string") told.set(meta.id, meta);
    if (meta.status === "error" && String(meta.error ?? "").includes("로그인")) {
      account = "";
      showSignIn(true);
    }
    if (meta.status !== "processing") progress.delete(meta.id);
    refreshList();
  }

  function onProgress(p) {
    if (!p) return;
    progress.set(p.id, p);
    if (p.id !== selected) return;
    // The bar follows the run; the record and its texts change only with a "meeting" event.
    if (shown === p.id && built?.id === p.id && built.meta.status === "processing") renderState(built.meta);
    else show(p.id);
  }

  function onCloseBlocked() {
    showMessage("녹음 중에는 닫을 수 없음. 먼저 녹음 끝.");
  }

  function onUpdate(version) {
    $("update-v").textContent = String(version ?? "");
    $("update").hidden = false;
  }

  async function onInstall() {
    const button = $("update-go");
    button.textContent = "설치 중";
    try {
      await invoke("install_update");
    } catch (e) {
      button.textContent = String(e);
    }
  }

  // ---- settings sheet ----

  async function openSettings() {
    let glossary;
    try {
      glossary = await invoke("get_glossary");
    } catch {
      return; // an empty box could be saved over the real glossary
    }
    $("glossary").value = glossary ?? "";
    $("account").textContent = account;
    showSheet(true);
    $("glossary").focus();
  }

  function showSheet(show) {
    $("settings").hidden = !show;
    holdKeyboard();
  }

  async function saveSettings(e) {
    e.preventDefault();
    try {
      await invoke("set_glossary", { glossary: $("glossary").value });
    } catch {
      return;
    }
    showSheet(false);
  }

  function closeSettings() {
    showSheet(false);
  }

  // Escape closes the sheet as "닫기" does: nothing is saved. Not while an input method is
  // composing (Escape then cancels the composition), nor while the sign-in card covers the sheet.
  function onKeyDown(e) {
    if (e.key === "Tab") {
      onTab(e);
      return;
    }
    if (e.key !== "Escape" || e.isComposing || e.keyCode === 229) return;
    if ($("settings").hidden || !$("setup").hidden) return;
    e.preventDefault();
    closeSettings();
  }

  async function onLogout() {
    try {
      await invoke("logout");
    } catch {
      return;
    }
    account = "";
    $("settings").hidden = true;
    showSignIn(true);
  }

  // ---- start ----

  $("login").addEventListener("click", onLogin);
  $("rec").addEventListener("click", onRecord);
  $("list").addEventListener("click", onListClick);
  $("detail").addEventListener("click", onDetailClick);
  $("detail").addEventListener("scroll", onPaneScroll, true);
  $("update-go").addEventListener("click", onInstall);
  $("open-settings").addEventListener("click", openSettings);
  $("settings-close").addEventListener("click", closeSettings);
  document.addEventListener("keydown", onKeyDown);
  $("settings-form").addEventListener("submit", saveSettings);
  $("logout").addEventListener("click", onLogout);

  const listeners = { meeting: onMeeting, progress: onProgress, "close-blocked": onCloseBlocked, update: onUpdate };
  for (const [event, handler] of Object.entries(listeners)) {
    Promise.resolve(shell.listen(event, handler)).catch(() => {});
  }

  shell.getVersion().then(
    (v) => {
      $("ver").textContent = `Talvenix ${v}`;
    },
    () => {},
  );

  checkAccount();
  refreshList();
  $("rec").disabled = true;
  statusLoop(true);
})();
