// Finds the layout faults that longer translations bring, inside one element
// of the page: a text cut off by its own box or by a box around it that
// does not scroll (sideways or below), a text held to fewer lines than it
// needs, a text running out of its box, the value or placeholder of a field
// and the chosen option of a list wider than their box, a control's label
// broken over lines (or its icon moved to another line), a control's icon
// touching its label, controls of one row stacked, a table wider than the
// box that holds it, a table row whose cells' lower borders are not on one
// line, a table heading broken inside a word (by the words of its own
// language, so a Japanese heading may break between its words only), an
// identifier (a UUID) wrapped mid-string, and a text lying over a control
// it does not belong to.
// Runs in the page: the browser tests hand it to page.evaluate, the window
// tests to WebDriver's executeScript (it uses nothing from outside).
// Answers one line per fault, naming the element and its text. The target
// is the element's selector, or [selector, data] where data selects the
// elements that hold the user's own data (file names, paths): the page cuts
// those with an ellipsis by design, so their own ellipsis is no fault. (One
// argument: page.evaluate hands on one.)
export function layoutFaults(target) {
  const [selector, data] = Array.isArray(target) ? target : [target, null];
  const root = document.querySelector(selector);
  if (!root) return [`${selector} is not drawn`];
  const faults = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? `.${el.className.trim().split(/\s+/).join(".")}` : ""}`;
  const shown = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === "none" || s.visibility === "hidden" || e.classList.contains("kld-visually-hidden") || e.hasAttribute("hidden")) return false;
      // The content of a closed disclosure, its summary excepted.
      const p = e.parentElement;
      if (p && p.tagName === "DETAILS" && !p.open && e.tagName !== "SUMMARY") return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const clips = (s) => ["hidden", "clip"].includes(s.overflowX);
  const scrolls = (s) => ["auto", "scroll"].includes(s.overflowX);
  const textRects = (el) => {
    const rects = [];
    for (const n of el.childNodes) {
      if (n.nodeType !== Node.TEXT_NODE || (n.textContent ?? "").trim() === "") continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width > 0 && r.height > 0) rects.push(r);
    }
    return rects;
  };
  const text = (el) => (el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 80);
  // The part of a rectangle that the boxes around an element let be seen:
  // a row scrolled under a list's edge is not over what lies beyond it.
  const seenPart = (el, r) => {
    let left = r.left;
    let right = r.right;
    let top = r.top;
    let bottom = r.bottom;
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const b = a.getBoundingClientRect();
      left = Math.max(left, b.left);
      right = Math.min(right, b.right);
      top = Math.max(top, b.top);
      bottom = Math.min(bottom, b.bottom);
    }
    return right - left > 1 && bottom - top > 1 ? { left, right, top, bottom } : null;
  };
  const controls = [...root.querySelectorAll("button, input, select, textarea, [role=combobox], [role=checkbox], [role=switch], [role=slider]")]
    .filter(shown)
    .map((c) => ({ c, r: seenPart(c, c.getBoundingClientRect()) }))
    .filter((x) => x.r !== null);
  const seen = new Set();
  const report = (line) => {
    if (!seen.has(line)) {
      seen.add(line);
      faults.push(line);
    }
  };

  for (const el of [root, ...root.querySelectorAll("*")]) {
    const style = getComputedStyle(el);
    // A table wider than a box that holds it: columns off screen or behind a
    // scroll bar the page was not laid out for.
    // A table the page sized itself (its columns measured, an inline width)
    // in a box that scrolls sideways is laid out for that scroll: the results
    // list keeps its Name column readable so.
    if (el.tagName === "TABLE" && shown(el)) {
      const box = el.parentElement;
      const sizedToScroll = el.style.width !== "" && box !== null && scrolls(getComputedStyle(box));
      if (box && !sizedToScroll && el.getBoundingClientRect().width > box.clientWidth + 1)
        report(`${name(el)} is ${Math.round(el.getBoundingClientRect().width)} px wide in a ${box.clientWidth} px box`);
    }
    const rects = textRects(el);
    if (rects.length === 0 || !shown(el)) continue;
    const own = el.getBoundingClientRect();
    // Cut off by its own box (overflow hidden or an ellipsis).
    const userData = data !== null && el.closest(data) !== null;
    if (userData && (clips(style) || style.textOverflow === "ellipsis")) continue;
    if ((clips(style) || style.textOverflow === "ellipsis") && el.scrollWidth > el.clientWidth + 1) {
      report(`${name(el)} is clipped (${el.scrollWidth} > ${el.clientWidth}): ${text(el)}`);
      continue;
    }
    const clamp = style.webkitLineClamp ?? "none";
    if (["hidden", "clip"].includes(style.overflowY) && el.scrollHeight > el.clientHeight + 1) {
      // A line clamp hides the lines past its count just as a short box does.
      report(
        clamp === "none" || clamp === ""
          ? `${name(el)} is clipped below (${el.scrollHeight} > ${el.clientHeight}): ${text(el)}`
          : `${name(el)} is held to ${clamp} lines (${el.scrollHeight} > ${el.clientHeight}): ${text(el)}`,
      );
      continue;
    }
    for (const r of rects) {
      // Running out of its own box (overflow visible).
      if (!scrolls(style) && (r.right > own.right + 1 || r.left < own.left - 1)) {
        report(`${name(el)} runs out of its box (${Math.round(r.left)}–${Math.round(r.right)} outside ${Math.round(own.left)}–${Math.round(own.right)}): ${text(el)}`);
        break;
      }
      // Cut off by a box around it that does not scroll.
      let cut = null;
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (scrolls(s)) break;
        if (!clips(s)) continue;
        const b = a.getBoundingClientRect();
        if (r.right > b.right + 1 || r.left < b.left - 1) {
          cut = a;
          break;
        }
      }
      if (cut) {
        report(`${name(el)} is cut off by ${name(cut)}: ${text(el)}`);
        break;
      }
      // Cut off above or below by a box around it that does not scroll
      // that way.
      let below = null;
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (["auto", "scroll"].includes(s.overflowY)) break;
        if (!["hidden", "clip"].includes(s.overflowY)) continue;
        const b = a.getBoundingClientRect();
        if (r.bottom > b.bottom + 1 || r.top < b.top - 1) {
          below = a;
          break;
        }
      }
      if (below) {
        report(`${name(el)} is cut off below by ${name(below)}: ${text(el)}`);
        break;
      }
      // Lying over a control that does not hold it (a label's own words over
      // the drop-down it holds count).
      const seen = seenPart(el, r);
      const hit =
        seen &&
        controls.find(({ c, r: b }) => {
          if (c.contains(el)) return false;
          const w = Math.min(seen.right, b.right) - Math.max(seen.left, b.left);
          const h = Math.min(seen.bottom, b.bottom) - Math.max(seen.top, b.top);
          return w > 1 && h > 1;
        });
      if (hit) {
        report(`${name(el)} overlaps ${name(hit.c)}${hit.c.getAttribute("aria-label") ? ` (${hit.c.getAttribute("aria-label")})` : ""}: ${text(el)}`);
        break;
      }
    }
  }

  // The width a text takes in an element's font.
  const canvas = document.createElement("canvas").getContext("2d");
  const widthOf = (value, style) => {
    if (!canvas) return 0;
    canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    return canvas.measureText(value).width;
  };
  const inner = (el, style) => el.clientWidth - parseFloat(style.paddingLeft || "0") - parseFloat(style.paddingRight || "0");
  // Room a list keeps for its arrow beside the chosen option.
  const ARROW = 16;
  const typed = new Set(["", "text", "search", "email", "url", "tel", "number", "password"]);
  // (A text area wraps what it holds: only fields of one line are measured.)
  for (const el of root.querySelectorAll("input, select")) {
    if (!shown(el) || (data !== null && el.closest(data) !== null)) continue;
    const style = getComputedStyle(el);
    if (el.tagName === "SELECT") {
      const chosen = el.selectedOptions[0];
      const label = chosen ? (chosen.textContent ?? "").trim() : "";
      if (label !== "" && widthOf(label, style) > inner(el, style) - ARROW + 1)
        report(`${name(el)} shows its chosen option cut (${Math.round(widthOf(label, style))} > ${Math.round(inner(el, style) - ARROW)}): ${label.slice(0, 80)}`);
      continue;
    }
    if (!typed.has((el.getAttribute("type") ?? "").toLowerCase())) continue;
    const [what, value] = el.value !== "" ? ["value", el.value] : ["placeholder", el.placeholder ?? ""];
    if (value !== "" && widthOf(value, style) > inner(el, style) + 1)
      report(`${name(el)} shows its ${what} cut (${Math.round(widthOf(value, style))} > ${Math.round(inner(el, style))}): ${value.slice(0, 80)}`);
  }

  // Lines a rectangle lies on: two rectangles share a line when their
  // heights overlap by at least half the lower one.
  const sameLine = (a, b) => Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) >= Math.min(a.height, b.height) / 2;
  for (const el of root.querySelectorAll("button, [role=button], [role=tab], [role=menuitem], [role=option], [role=switch]")) {
    if (!shown(el) || (data !== null && el.closest(data) !== null)) continue;
    const label = text(el);
    let broken = false;
    // One text broken over lines, or an icon beside a text moved to
    // another line than it.
    const walk = (node) => {
      for (const n of node.childNodes) {
        if (broken) return;
        if (n.nodeType === Node.TEXT_NODE && (n.textContent ?? "").trim() !== "") {
          const range = document.createRange();
          range.selectNodeContents(n);
          const lines = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
          if (lines.some((r) => !sameLine(r, lines[0]))) broken = true;
          const icons = [...node.children].filter((c) => c.tagName.toLowerCase() === "svg" && shown(c)).map((c) => c.getBoundingClientRect());
          if (lines.length > 0 && icons.some((r) => !sameLine(r, lines[0]))) broken = true;
        } else if (n.nodeType === Node.ELEMENT_NODE) walk(n);
      }
    };
    walk(el);
    if (broken) report(`${name(el)} has its label broken over lines: ${label}`);
  }
  // Controls laid out as one row of inline boxes that the row's width
  // pushed onto several lines.
  for (const el of [root, ...root.querySelectorAll("*")]) {
    const kids = [...el.children].filter((c) => shown(c));
    if (kids.length < 2 || !kids.every((c) => c.matches("button, [role=button]"))) continue;
    const inline = kids.every((c) => getComputedStyle(c).display.startsWith("inline"));
    if (!inline || !shown(el)) continue;
    const boxes = kids.map((c) => c.getBoundingClientRect());
    if (boxes.some((b) => !sameLine(b, boxes[0])))
      report(`${name(el)} has its controls stacked: ${kids.map((c) => c.getAttribute("aria-label") ?? text(c)).join(" / ")}`);
  }

  // The characters of a text node from..to grouped by the line each lies on.
  const lineParts = (node, from, to) => {
    const parts = [];
    let last = null;
    for (let i = from; i < to; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = [...range.getClientRects()].find((x) => x.width > 0 && x.height > 0);
      if (!r) continue;
      if (last === null || !sameLine(r, last)) parts.push("");
      parts[parts.length - 1] += node.data[i];
      last = r;
    }
    return parts;
  };
  const textNodes = (el) => {
    const found = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.data.trim() !== "" && n.parentElement && shown(n.parentElement)) found.push(n);
    return found;
  };

  // A control's icon drawn against its label: no room between the icon's
  // box and the nearest word of the label on its line.
  const GAP = 2;
  for (const el of root.querySelectorAll("button, [role=button], [role=tab], [role=menuitem], [role=option], a[href]")) {
    if (!shown(el)) continue;
    const icons = [...el.querySelectorAll("svg")].filter((svg) => shown(svg) && !svg.parentElement.closest("svg")).map((svg) => svg.getBoundingClientRect());
    if (icons.length === 0) continue;
    const words = [];
    for (const n of textNodes(el)) {
      const start = n.data.length - n.data.trimStart().length;
      const end = n.data.trimEnd().length;
      const range = document.createRange();
      range.setStart(n, start);
      range.setEnd(n, end);
      for (const r of range.getClientRects()) if (r.width > 0 && r.height > 0) words.push(r);
    }
    const touching = icons
      .map((icon) => {
        const gaps = words.filter((w) => sameLine(w, icon)).map((w) => Math.max(w.left - icon.right, icon.left - w.right));
        return gaps.length > 0 ? Math.min(...gaps) : Infinity;
      })
      .filter((gap) => gap < GAP);
    if (touching.length > 0) report(`${name(el)} has its icon touching its label (${Math.round(Math.min(...touching))} px apart): ${text(el)}`);
  }

  // A table row whose cells' lower borders do not meet on one line: a cell
  // laid out as another kind of box than a table cell ends above or below
  // its row. The row's line is where most of its bordered cells end.
  for (const row of root.querySelectorAll("tr")) {
    if (!shown(row)) continue;
    const cells = [...row.children].filter((c) => {
      const s = getComputedStyle(c);
      return shown(c) && !(c.rowSpan > 1) && s.borderBottomStyle !== "none" && parseFloat(s.borderBottomWidth) > 0;
    });
    if (cells.length < 2) continue;
    const bottoms = cells.map((c) => c.getBoundingClientRect().bottom);
    const votes = new Map();
    for (const b of bottoms) votes.set(Math.round(b), (votes.get(Math.round(b)) ?? 0) + 1);
    const line = [...votes.entries()].sort((a, b) => b[1] - a[1] || b[0] - a[0])[0][0];
    cells.forEach((c, i) => {
      const off = line - bottoms[i];
      if (Math.abs(off) > 1)
        report(`${name(row)} has its cell borders off one line: ${name(c)} ends ${Math.round(Math.abs(off))} px ${off > 0 ? "above" : "below"} the row's others: ${text(c)}`);
    });
  }

  // A table heading broken inside one of its words. The words are the
  // language's own (its word segmenter: Japanese, Chinese and Thai write no
  // blanks between words), so a heading may break between its words only.
  const segmenters = new Map();
  const wordsOf = (value, lang) => {
    if (typeof Intl.Segmenter !== "function") return [...value.matchAll(/\S+/g)].map((m) => [m.index, m[0].length]);
    if (!segmenters.has(lang)) segmenters.set(lang, new Intl.Segmenter(lang || undefined, { granularity: "word" }));
    return [...segmenters.get(lang).segment(value)].filter((w) => w.isWordLike).map((w) => [w.index, w.segment.length]);
  };
  for (const el of root.querySelectorAll("th, [role=columnheader]")) {
    if (!shown(el)) continue;
    for (const n of textNodes(el)) {
      const lang = n.parentElement.closest("[lang]")?.getAttribute("lang") ?? document.documentElement.lang;
      for (const [at, length] of wordsOf(n.data, lang)) {
        if (length < 2) continue;
        const parts = lineParts(n, at, at + length);
        if (parts.length > 1) report(`${name(el)} breaks a word inside: ${parts.join(" / ")} (${text(el)})`);
      }
    }
  }

  // An identifier wrapped mid-string: a UUID (32 hex digits, bare or in its
  // 8-4-4-4-12 groups) lies on one line, wherever it is shown.
  const identifier = /\b(?:[0-9a-f]{32}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b/gi;
  for (const n of textNodes(root)) {
    for (const m of n.data.matchAll(identifier)) {
      const parts = lineParts(n, m.index, m.index + m[0].length);
      if (parts.length > 1) report(`${name(n.parentElement)} wraps an identifier mid-string: ${parts.join(" / ")}`);
    }
  }
  return faults;
}
