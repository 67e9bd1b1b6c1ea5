// Measures the page as drawn, for the layout tests in Chromium (tests/ui) and in the program's
// own window (tests/config/window_layout_test.cpp): one function expression, called with no
// arguments in the page, returning plain JSON.
() => {
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  };

  // The line fragments of an element's text, in document order, with whether each is bold.
  function fragments(el) {
    const out = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        if (r.width < 0.5) continue;
        out.push({ left: r.left, top: r.top, right: r.right, bottom: r.bottom, bold: !!node.parentElement.closest("strong") });
      }
    }
    return out;
  }

  // Fragments grouped into lines by their vertical middle.
  function lines(frags) {
    const rows = [];
    for (const f of frags) {
      const mid = (f.top + f.bottom) / 2;
      const row = rows.find((r) => Math.abs(r.mid - mid) < 4);
      if (row) row.frags.push(f);
      else rows.push({ mid, frags: [f] });
    }
    return rows.map((r) => ({
      top: Math.min(...r.frags.map((f) => f.top)),
      bottom: Math.max(...r.frags.map((f) => f.bottom)),
      left: Math.min(...r.frags.map((f) => f.left)),
      right: Math.max(...r.frags.map((f) => f.right)),
    }));
  }

  // A to-do item: does its text read as one flow (each fragment after the one before, on the
  // same line or a later one), how far apart are neighbours on a line, where does each line
  // start, and where is the check box (its ::before, hung in the item's padding).
  function todo(li) {
    const frags = fragments(li);
    let inOrder = true;
    let widestGap = 0;
    for (let i = 1; i < frags.length; i++) {
      const a = frags[i - 1];
      const b = frags[i];
      const sameLine = Math.abs((a.top + a.bottom) / 2 - (b.top + b.bottom) / 2) < 4;
      if (sameLine) {
        if (b.left < a.right - 1) inOrder = false;
        widestGap = Math.max(widestGap, b.left - a.right);
      } else if (b.top < a.bottom - 2) {
        inOrder = false;
      }
    }
    const rows = lines(frags);
    const mark = getComputedStyle(li, "::before");
    let box = null;
    if (mark.position === "absolute") {
      const r = li.getBoundingClientRect();
      const s = getComputedStyle(li);
      const left = r.left + parseFloat(s.borderLeftWidth) + parseFloat(mark.left);
      const top = r.top + parseFloat(s.borderTopWidth) + parseFloat(mark.top);
      const width = parseFloat(mark.width);
      const height = parseFloat(mark.height);
      box = { left, top, right: left + width, bottom: top + height, width, height };
    }
    return {
      text: li.textContent,
      done: li.classList.contains("done"),
      bold: frags.some((f) => f.bold),
      inOrder,
      widestGap,
      lines: rows,
      box,
      md: rect(li.closest(".md")),
      color: getComputedStyle(li).color,
      markBorder: mark.borderTopColor,
      markBackground: mark.backgroundColor,
    };
  }

  // Which font draws an element's text: the width of a sample in its own family list against
  // each named family alone (a family counts as present when it draws the sample the same
  // whatever comes after it) and against the generic serif.
  function font(el, sample) {
    const s = getComputedStyle(el);
    const width = (family, text = sample) => {
      const probe = document.createElement("span");
      probe.style.cssText =
        "position:absolute;left:-10000px;top:0;white-space:nowrap;font-size:40px;" +
        `font-weight:${s.fontWeight};font-variant-numeric:${s.fontVariantNumeric};`;
      probe.style.fontFamily = family;
      probe.textContent = text;
      document.body.append(probe);
      const w = probe.getBoundingClientRect().width;
      probe.remove();
      return w;
    };
    const generic = new Set(["serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui"]);
    const families = s.fontFamily.split(",").map((f) => f.trim());
    const present = families.filter((f) => !generic.has(f) && width(`${f}, monospace`) === width(`${f}, serif`));
    return {
      stack: s.fontFamily,
      present,
      width: width(s.fontFamily),
      firstPresentWidth: present.length ? width(present[0]) : null,
      serifWidth: width("serif"),
      // Tabular figures: every digit as wide as any other.
      digitWidths: [...new Set(["00:00", "11:11", "44:44", "88:88"].map((t) => width(s.fontFamily, t)))],
    };
  }

  const detail = document.getElementById("detail");
  const panes = [...detail.querySelectorAll(".pane")].map((p) => ({
    key: p.dataset.pane,
    visible: p.checkVisibility(),
    head: rect(p.querySelector(".pane-head")),
    label: rect(p.querySelector(".pane-label")),
    body: rect(p.querySelector(".pane-body")),
    tools: [...p.querySelectorAll(".tools [data-act]")].filter((t) => t.checkVisibility()).length,
  }));
  const list = [...document.querySelectorAll("#list .item")].map((item) => {
    const s = item.querySelector(".s");
    const tag = s.querySelector(".st");
    return {
      id: item.dataset.id,
      height: item.getBoundingClientRect().height,
      line: rect(s),
      lineHeight: parseFloat(getComputedStyle(s).lineHeight) || parseFloat(getComputedStyle(s).fontSize) * 1.6,
      tag: tag ? rect(tag) : null,
      tagText: tag ? tag.textContent : null,
      right: item.getBoundingClientRect().right - parseFloat(getComputedStyle(item).paddingRight),
    };
  });
  const state = detail.querySelector(".state");
  const track = state?.querySelector(".track");
  return {
    todos: [...detail.querySelectorAll(".md li.todo")].map(todo),
    panes,
    list,
    state: state
      ? {
          line: state.querySelector("p").textContent,
          err: state.querySelector(".err") ? getComputedStyle(state.querySelector(".err")).color : null,
          track: track ? rect(track).width : null,
          bar: track ? rect(track.querySelector("i")).width : null,
        }
      : null,
    clock: font(document.getElementById("clock"), "0123456789:"),
    text: font(document.body, "회의록 정리 받아쓰기 0123"),
    card: font(document.querySelector(".bn-login"), "구글 계정으로 로그인 Talvenix 0.1.8"),
  };
}
