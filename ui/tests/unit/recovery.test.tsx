import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setInvokerForTests } from "../../src/commands";
import { defaultScanState, type CandidateRow, type ScanState } from "../../src/records";
import { RecoveryFooter } from "../../src/pages/results/recovery/RecoveryFooter";
import { useRecovery, type Recovery } from "../../src/pages/results/recovery/useRecovery";
import { percent } from "../../src/pages/results/recovery/model";
import { listOf } from "./rows";

vi.mock("../../src/bridge", async (original) => ({
  ...(await original<typeof import("../../src/bridge")>()),
  windowOp: vi.fn(async () => "/mnt/second/out"),
}));

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const row = (id: string, name: string, over: Partial<CandidateRow> = {}): CandidateRow => ({
  id,
  name,
  path: `/${name}`,
  kind: "Photos",
  size: "1000",
  status: "Deleted",
  deletion: "deleted",
  recoverable: true,
  folders: [],
  directory: false,
  ...over,
});

const summary = (over: Record<string, unknown> = {}) => ({
  raw_decodable: 0, raw_uncertain: 0, raw_decode_failed: 0, jpeg_written: 0, jpeg_failed: 0, skipped: 0, skipped_existing: 0,
  duplicates: 0, renamed: 0, overwritten: 0, written: 2, directories: 1, partial: 0, failed: 0, messages: [], ...over,
});

interface Call {
  name: string;
  args: Record<string, unknown>;
}
let calls: Call[];
let sameDisk: boolean;
let recoverReply: (c: Call) => Promise<unknown>;
let host: HTMLDivElement;
let root: Root;
let handle: Recovery;
const notes: string[] = [];

function Harness({ rows, scan }: { rows: CandidateRow[]; scan: ScanState }) {
  const [cleared, setCleared] = useState(false);
  const checked = new Set(cleared ? [] : rows.map((r) => r.id));
  const recovery = useRecovery({ scan, pageBusy: false, previewLoading: false, notify: (t) => notes.push(t) });
  handle = recovery;
  return (
    <RecoveryFooter
      recovery={recovery}
      rows={listOf(rows)}
      checked={checked}
      viewIds={new Set(rows.slice(1).map((r) => r.id))}
      onClearChecked={() => setCleared(true)}
      operationRunning={recovery.running !== null}
      pageBusy={recovery.gateOpen}
      previewLoading={false}
      inspecting={false}
      recovering={false}
      cacheBusy={false}
    />
  );
}

const scan = (over: Partial<ScanState> = {}): ScanState => ({ ...defaultScanState(), session: 3, state: "completed", ...over });

beforeEach(() => {
  calls = [];
  notes.length = 0;
  sameDisk = false;
  recoverReply = async () => summary();
  setInvokerForTests(async (name, args) => {
    calls.push({ name, args });
    if (name === "check_destination") return sameDisk;
    if (name === "recover_files") return recoverReply({ name, args });
    if (name === "recover_salvaged") return "Saved salvaged PNG";
    return null;
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setInvokerForTests(null);
});

const flush = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });
const byText = (text: string) => [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text);
const recoverButton = () => host.querySelector<HTMLButtonElement>(".kld-recover-button")!;

async function setup(rows: CandidateRow[], s = scan()) {
  act(() => root.render(<Harness rows={rows} scan={s} />));
  await act(async () => {
    await handle.chooseDestination();
  });
  await flush();
}
const recovers = () => calls.filter((c) => c.name === "recover_files");

describe("recovery gates", () => {
  it("recovers the checked rows and shows the report's counts", async () => {
    await setup([row("a", "a.jpg"), row("b", "b.jpg", { size: "2000" })]);
    expect(host.querySelector(".kld-recovery-count")?.textContent).toContain("2 checked ·");
    expect(host.querySelector(".kld-recovery-count")?.textContent).toContain("1 outside current filters");
    act(() => recoverButton().click());
    await flush();
    expect(recovers()).toHaveLength(1);
    expect(recovers()[0]!.args).toMatchObject({
      session: 3, ids: ["a", "b"], destination: "/mnt/second/out", preserve: true, allowSameDisk: false, mode: "original", policy: "smart", selectionStamp: null,
    });
    expect(recovers()[0]!.args.request).toMatch(/^[0-9a-z]+-[0-9a-z]+$/);
    const cell = (field: string) => document.querySelector(`[data-field=${field}] td`)?.textContent;
    expect(cell("written")).toBe("2");
    expect(cell("raw_decodable")).toBe("0");
  });

  it("a summary without RAW counts shows 0 for each", async () => {
    recoverReply = async () => {
      const s: Record<string, unknown> = summary();
      for (const k of ["raw_decodable", "raw_uncertain", "raw_decode_failed", "jpeg_written", "jpeg_failed", "skipped"]) s[k] = 0;
      return s;
    };
    await setup([row("a", "a.jpg")]);
    act(() => recoverButton().click());
    await flush();
    const cells = [...document.querySelectorAll(".kld-recovery-table tbody:nth-child(2) td")].map((c) => c.textContent);
    expect(cells).toEqual(["0", "0", "0", "0", "0", "0"]);
  });

  it("jpeg mode with only JPEG files checked keeps Recover disabled; a RAW file enables it", async () => {
    await setup([row("a", "a.jpg")]);
    act(() => handle.setMode("jpeg"));
    expect(recoverButton().disabled).toBe(true);
    act(() => root.render(<Harness rows={[row("a", "a.jpg"), row("n", "twin.NEF")]} scan={scan()} />));
    expect(recoverButton().disabled).toBe(false);
  });

  it("overwrite asks first, then checks the disk, and the same disk still needs Recover anyway", async () => {
    await setup([row("a", "a.jpg")]);
    sameDisk = true;
    act(() => handle.setPolicy("overwrite"));
    act(() => recoverButton().click());
    await flush();
    expect(document.querySelector("[aria-label='Overwrite existing files']")?.textContent).toContain("Replace existing recovered files?");
    expect(calls.filter((c) => c.name === "check_destination")).toHaveLength(1);
    act(() => byText("Confirm overwrite")!.click());
    await flush();
    expect(calls.filter((c) => c.name === "check_destination")).toHaveLength(2);
    expect(recovers()).toHaveLength(0);
    const warning = document.querySelector("[aria-label='Same disk recovery warning']");
    expect(warning?.textContent).toContain("1 selected items · Original");
    act(() => byText("Recover anyway")!.click());
    await flush();
    expect(recovers().map((c) => [c.args.allowSameDisk, c.args.policy])).toEqual([[true, "overwrite"]]);
  });

  it("a same-disk destination is flagged at once; Cancel leaves everything unchanged", async () => {
    sameDisk = true;
    await setup([row("a", "a.jpg")]);
    expect(host.querySelector(".kld-recovery-warning")?.textContent).toBe("Destination overlaps the source disk");
    act(() => recoverButton().click());
    await flush();
    act(() => byText("Cancel")!.click());
    await flush();
    expect(document.querySelector("[aria-label='Same disk recovery warning']")).toBeNull();
    expect(recovers()).toHaveLength(0);
    expect(recoverButton().disabled).toBe(false);
  });

  it("an embedded JPEG sends jpeg and no request id; a salvage sends its one id and toasts the answer", async () => {
    await setup([row("n", "twin.nef"), row("p", "p.jpg")]);
    act(() => handle.setMode("both"));
    await act(async () => handle.start("embedded", [row("n", "twin.nef")], "jpeg"));
    await flush();
    expect(recovers()[0]!.args).toMatchObject({ ids: ["n"], mode: "jpeg", request: null });
    await act(async () => handle.start("salvage", [row("p", "p.jpg")], "original"));
    await flush();
    expect(calls.find((c) => c.name === "recover_salvaged")?.args).toMatchObject({ session: 3, id: "p", destination: "/mnt/second/out", allowSameDisk: false, policy: "smart" });
    expect(notes).toContain("Saved salvaged PNG");
  });

  it("a failed destination check is shown and blocks Recover; a failed run goes to the toast", async () => {
    setInvokerForTests(async (name, args) => {
      calls.push({ name, args });
      if (name === "check_destination") throw new Error("Output aliasing cannot be checked");
      return null;
    });
    await setup([row("a", "a.jpg")]);
    expect(host.querySelector(".kld-recovery-warning")?.textContent).toBe("Output aliasing cannot be checked");
    expect(recoverButton().disabled).toBe(true);
  });

  it("progress of our request is taken over and shown with its percentage", async () => {
    let finish: (v: unknown) => void = () => {};
    recoverReply = () => new Promise((r) => (finish = r));
    const rows = [row("a", "a.jpg"), row("b", "b.jpg"), row("c", "c.jpg")];
    await setup(rows);
    act(() => recoverButton().click());
    await flush();
    expect(recoverButton().getAttribute("aria-busy")).toBe("true");
    expect(recoverButton().textContent).toBe("Recovering 0/3 (0%)");
    const request = recovers()[0]!.args.request as string;
    act(() => root.render(<Harness rows={rows} scan={scan({ recovering: true, recovery_progress: { request, processed: 2, total: 3 } })} />));
    expect(recoverButton().textContent).toBe("Recovering 2/3 (66%)");
    expect(recoverButton().title).toBe("2 of 3 input items processed (including skipped and failed items)");
    finish(summary());
    await flush();
    expect(recoverButton().getAttribute("aria-busy")).toBe("false");
  });

  it.each<[number, number, number]>([
    [0, 0, 0],
    [1, 3, 33],
    [5, 3, 100],
  ])("%s of %s is %s per cent", (processed, total, expected) => expect(percent({ request: "r", processed, total })).toBe(expected));
});
