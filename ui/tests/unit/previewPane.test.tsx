import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setInvokerForTests } from "../../src/commands";
import { defaultScanState, type CandidateRow, type ScanState } from "../../src/records";
import { PreviewPane, type PreviewPaneProps } from "../../src/pages/results/preview/PreviewPane";
import { PreviewContent } from "../../src/pages/results/preview/PreviewContent";
import { PhotoViewer } from "../../src/pages/results/preview/PhotoViewer";
import { base64Bytes } from "../../src/pages/results/preview/types";
import { fitPicture, isTransientReadError, pdfScale, previewKey } from "../../src/pages/results/preview/model";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const row = (id: string, over: Partial<CandidateRow> = {}): CandidateRow => ({
  id,
  name: `${id}.jpg`,
  path: `/${id}.jpg`,
  kind: "Photos",
  size: "1000",
  status: "Deleted",
  deletion: "deleted",
  recoverable: true,
  folders: [],
  directory: false,
  physical_start: 4096,
  physical_contiguous: true,
  ...over,
});

const scan = (over: Partial<ScanState> = {}): ScanState => ({ ...defaultScanState(), session: 7, state: "completed", ...over });
const textReply = (data: string) => ({ kind: "text", mime: "text/plain", data, truncated: false, note: "" });

interface Call {
  name: string;
  args: Record<string, unknown>;
}

let calls: Call[];
let answer: (call: Call) => Promise<unknown>;
let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  answer = async () => textReply("hello");
  setInvokerForTests((name, args) => {
    const call = { name, args };
    calls.push(call);
    return answer(call);
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setInvokerForTests(null);
  vi.useRealTimers();
});

const base: PreviewPaneProps = {
  scan: scan(),
  candidate: row("a"),
  visible: true,
  shown: true,
  onShownChange: () => {},
  suspended: false,
  operationRunning: false,
  pageBusy: false,
  galleryPolicy: "balanced",
  galleryEpoch: 0,
};

function show(over: Partial<PreviewPaneProps> = {}) {
  act(() => root.render(<PreviewPane {...base} {...over} />));
}
async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
const previews = () => calls.filter((c) => c.name === "preview_candidate");
const button = (label: string) => host.querySelector<HTMLButtonElement>(`button[aria-label='${label}']`) ?? [...host.querySelectorAll("button")].find((b) => b.textContent === label)!;

describe("preview requests", () => {
  it("ten moves within 180 ms read only the last row", async () => {
    for (let i = 0; i < 10; i++) {
      show({ candidate: row(`r${i}`) });
      await advance(15);
    }
    expect(previews()).toHaveLength(0);
    await advance(180);
    expect(previews().map((c) => c.args.id)).toEqual(["r9"]);
    expect(previews()[0]!.args).toMatchObject({ session: 7, binary: false, salvage: false, cacheOnly: false, publishPhoto: true });
    expect(previews()[0]!.args.request).toMatch(/^[0-9a-z]+-[0-9a-z]+$/);
    expect(host.querySelector(".kld-preview-text")?.textContent).toBe("hello");
  });

  it("a busy lane is retried 30 times, then its message stays", async () => {
    answer = async () => Promise.reject(new Error("Preview lane busy"));
    show();
    await advance(180 + 31 * 300);
    expect(previews()).toHaveLength(31);
    await advance(3000);
    expect(previews()).toHaveLength(31);
    expect(host.querySelector(".kld-preview-message")?.textContent).toBe("Preview lane busy");
    expect(button("Retry preview")).toBeTruthy();
  });

  it("three busy replies and then content shows the content", async () => {
    let n = 0;
    answer = async () => (++n <= 3 ? Promise.reject(new Error("Preview lane busy")) : textReply("fourth"));
    show();
    await advance(180 + 3 * 300);
    expect(previews()).toHaveLength(4);
    expect(host.querySelector(".kld-preview-text")?.textContent).toBe("fourth");
  });

  it("a refusal that is not transient is shown at once", async () => {
    answer = async () => Promise.reject(new Error("Session unavailable"));
    show();
    await advance(180);
    await advance(3000);
    expect(previews()).toHaveLength(1);
    expect(host.querySelector(".kld-preview-message")?.textContent).toBe("Session unavailable");
  });

  it("Preview, Hex, Preview sends three requests; Hex is binary and never salvage", async () => {
    answer = async (c) => (c.args.binary ? { kind: "hex", mime: null, data: "00000000: 00", truncated: false, note: "" } : textReply("x"));
    show();
    await advance(180);
    act(() => button("Try JPEG salvage").click());
    await advance(180);
    act(() => host.querySelector<HTMLButtonElement>("#kld-preview-tab-Hex")!.click());
    await advance(180);
    act(() => host.querySelector<HTMLButtonElement>("#kld-preview-tab-Preview")!.click());
    await advance(180);
    expect(previews().map((c) => [c.args.binary, c.args.salvage])).toEqual([
      [false, false],
      [false, true],
      [true, false],
      [false, true],
    ]);
  });

  it.each<[string, string, boolean]>([
    ["scanning", "cache", true],
    ["paused", "cache", false],
    ["scanning", "balanced", false],
    ["completed", "cache", false],
  ])("state %s with policy %s: cacheOnly %s", async (state, policy, cacheOnly) => {
    show({ scan: scan({ state }), galleryPolicy: policy });
    await advance(180);
    expect(previews()[0]!.args.cacheOnly).toBe(cacheOnly);
  });

  it("collapsing the pane during a read cancels it by its identifier", async () => {
    let resolve: (v: unknown) => void = () => {};
    answer = (c) => (c.name === "preview_candidate" ? new Promise((r) => (resolve = r)) : Promise.resolve(null));
    show();
    await advance(180);
    const request = previews()[0]!.args.request;
    show({ shown: false });
    await advance(0);
    expect(calls.filter((c) => c.name === "cancel_thumbnail").map((c) => c.args)).toEqual([{ session: 7, request }]);
    resolve(textReply("late"));
    show();
    await advance(0);
    expect(host.querySelector(".kld-preview-text")).toBeNull();
  });

  it("a completed preview is not cancelled when the selection moves on", async () => {
    show();
    await advance(180);
    show({ candidate: row("b") });
    await advance(0);
    expect(calls.filter((c) => c.name === "cancel_thumbnail")).toHaveLength(0);
  });

  it("a running page operation holds a due read, checking every 200 ms", async () => {
    show({ operationRunning: true });
    await advance(180 + 600);
    expect(previews()).toHaveLength(0);
    show({ operationRunning: false });
    await advance(200);
    expect(previews()).toHaveLength(1);
  });

  it.each<[string, Partial<PreviewPaneProps>, string]>([
    ["a folder", { candidate: row("d", { directory: true }) }, "Directory record; select the folder in the tree to browse its contents."],
    ["an unrecoverable file", { candidate: row("u", { recoverable: false }) }, "File content is unavailable; reconnect or reopen the source if identity verification failed."],
    ["a blocked source", { scan: scan({ source_blocked: true }) }, "File content is unavailable; reconnect or reopen the source if identity verification failed."],
    ["a USN archive", { scan: scan({ source_blocked: true, usn_journal: true, usn_reconnectable: false }) }, "USN historical archive; start a fresh scan to access content"],
  ])("%s shows its message and reads nothing", async (_, over, text) => {
    show(over);
    await advance(1000);
    expect(previews()).toHaveLength(0);
    expect(host.querySelector(".kld-preview-message")?.textContent).toBe(text);
  });

  it("a journal-only name shows its message whatever the reply holds", async () => {
    show({ candidate: row("j", { journal_name: { journal_only: true } }) });
    await advance(180);
    expect(previews()).toHaveLength(1);
    expect(host.querySelector(".kld-preview-message")?.textContent).toBe("Journal-only metadata; no verified content or size.");
    expect(host.querySelector(".kld-preview-text")).toBeNull();
  });

  it("the Details tab never reads, and suspended reads wait", async () => {
    show({ suspended: true });
    await advance(1000);
    expect(previews()).toHaveLength(0);
    expect(host.textContent).toContain("New preview waits for the current operation.");
    act(() => host.querySelector<HTMLButtonElement>("#kld-preview-tab-Details")!.click());
    show({ suspended: false });
    await advance(1000);
    expect(previews()).toHaveLength(0);
  });

  it("tabs move by arrow keys", () => {
    show();
    const tab = host.querySelector<HTMLButtonElement>("#kld-preview-tab-Preview")!;
    act(() => tab.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true })));
    expect(host.querySelector("[role=tab][aria-selected=true]")?.textContent).toBe("Details");
    expect(document.activeElement?.id).toBe("kld-preview-tab-Details");
  });
});

describe("preview rules", () => {
  it.each<[string, boolean]>([
    ["Preview lane busy", true],
    ["Preview cancelled", true],
    ["Preview temporarily unavailable", true],
    ["Preview waits for source verification or targeted scan to finish", true],
    ["Scan session changed", true],
    ["Not in RAM cache; use Balanced or Pause to read this file", false],
    ["Source identity unavailable; reopen or rescan", false],
  ])("%s is transient: %s", (text, transient) => expect(isTransientReadError(text)).toBe(transient));

  it("the key follows layout and size, and is empty for Details", () => {
    const k = { session: 1, candidate: row("a"), sourceBlocked: false, tab: "Preview" as const, salvage: false, galleryEpoch: 0, localEpoch: 0, refresh: 0 };
    expect(previewKey(k)).not.toBe(previewKey({ ...k, candidate: row("a", { physical_start: 8192 }) }));
    expect(previewKey(k)).not.toBe(previewKey({ ...k, candidate: row("a", { size: "2000" }) }));
    expect(previewKey({ ...k, tab: "Details" })).toBe("");
  });

  it.each<[number, [number, number] | null]>([
    [0, [1000, 500]],
    [1, [1000, 500]],
    [2, [1000, 500]],
  ])("an 800 × 400 picture at %s quarter turns in 1000 × 1000 is drawn %s", (turns, size) => {
    const fit = fitPicture({ width: 1000, height: 1000 }, { width: 800, height: 400 }, turns);
    expect(fit && [fit.width, fit.height]).toEqual(size);
  });

  it("a picture in a small stage is fitted by its turned size, and nothing is drawn while a size is unknown", () => {
    expect(fitPicture({ width: 1000, height: 500 }, { width: 800, height: 400 }, 1)).toEqual({ width: 500, height: 250 });
    expect(fitPicture({ width: 1000, height: 500 }, { width: 800, height: 400 }, 0)).toEqual({ width: 1000, height: 500 });
    expect(fitPicture({ width: 0, height: 1000 }, { width: 800, height: 400 }, 0)).toBeNull();
    expect(fitPicture({ width: 100, height: 100 }, { width: 0, height: 400 }, 0)).toBeNull();
  });

  it.each<[number, number, number | null]>([
    [612, 792, 1.6],
    [2560, 1000, 0.5],
    [NaN, 792, null],
    [-10, 792, null],
  ])("a %s × %s page is scaled %s", (w, h, scale) => {
    if (scale === null) expect(() => pdfScale(w, h)).toThrow("Invalid PDF page size");
    else expect(pdfScale(w, h)).toBeCloseTo(scale);
  });
});

describe("content renderers", () => {
  const c = row("a");
  it.each<[string, string, string]>([
    ["text", "", "(Empty file)"],
    ["hex", "", "(Empty file)"],
    ["text", "<b>not markup</b>", "<b>not markup</b>"],
  ])("a %s reply %j reads %j as text", (kind, data, shown) => {
    act(() => root.render(<PreviewContent reply={{ kind, mime: null, data, truncated: false, note: "" }} loading={false} error="" candidate={c} onExpand={() => {}} />));
    const pre = host.querySelector(`pre.kld-preview-${kind}`)!;
    expect(pre.textContent).toBe(shown);
    expect(pre.querySelector("b")).toBeNull();
  });

  it("the caption joins the note and the truncation mark", () => {
    act(() => root.render(<PreviewContent reply={{ kind: "hex", mime: null, data: "00", truncated: true, note: "Cached" }} loading={false} error="" candidate={c} onExpand={() => {}} />));
    expect(host.querySelector(".kld-preview-caption")?.textContent).toBe("Cached · Preview truncated");
  });

  it("a picture of a type outside the list is not drawn", () => {
    act(() => root.render(<PreviewContent reply={{ kind: "image", mime: "image/svg+xml", data: "PHN2Zy8+", truncated: false, note: "" }} loading={false} error="" candidate={c} onExpand={() => {}} />));
    expect(host.querySelector("img")).toBeNull();
  });

  it("the photo viewer rotates by keys, resets by 0, closes by Escape and gives the focus back", () => {
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    const onClose = vi.fn();
    act(() => root.render(<PhotoViewer reply={{ kind: "image", mime: "image/png", data: "AA==", truncated: false, note: "" }} name="a.png" onClose={onClose} />));
    const dialog = host.querySelector<HTMLElement>("[role=dialog]")!;
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Close preview");
    const key = (k: string) => act(() => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
    const angle = () => dialog.querySelector("[aria-live=polite]")?.textContent;
    key("ArrowRight");
    expect(angle()).toBe("90°");
    key("ArrowLeft");
    key("ArrowLeft");
    expect(angle()).toBe("270°");
    key("0");
    expect(angle()).toBe("0°");
    key("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    act(() => root.render(<></>));
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});

describe("Base64 replies", () => {
  // Buffer is the oracle; the web view's own decoder is stood in for by it
  // where Node has none, so both roads are held to the same bytes.
  const cases: [string, Uint8Array][] = [
    ["", new Uint8Array()],
    ["AA==", Uint8Array.of(0)],
    ["/+8=", Uint8Array.of(0xff, 0xef)],
    [Buffer.from(Uint8Array.from({ length: 300 }, (_, i) => (i * 37) & 0xff)).toString("base64"), Uint8Array.from({ length: 300 }, (_, i) => (i * 37) & 0xff)],
  ];
  const holder = Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array };
  const own = holder.fromBase64;
  afterEach(() => {
    holder.fromBase64 = own;
  });
  for (const road of ["character loop", "web view decoder"]) {
    it(`decodes by the ${road} as Buffer does, and refuses what is not Base64`, () => {
      holder.fromBase64 =
        road === "character loop"
          ? undefined
          : (text: string) => {
              if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 === 1) throw new SyntaxError("not Base64");
              return new Uint8Array(Buffer.from(text, "base64"));
            };
      for (const [text, bytes] of cases) expect([...base64Bytes(text)]).toEqual([...bytes]);
      expect(() => base64Bytes("not base64!")).toThrow();
    });
  }
});
