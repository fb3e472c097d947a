import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setInvokerForTests } from "../../src/commands";
import { defaultScanState, type CandidateRow } from "../../src/records";
import { InspectActions, RawBlock, type CheckFlags } from "../../src/pages/results/preview/checks/CheckViews";
import { useChecks } from "../../src/pages/results/preview/checks/useChecks";

vi.mock("../../src/bridge", async (original) => ({ ...(await original<typeof import("../../src/bridge")>()), hasBridge: () => true }));

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const row = (id: string, name = `${id}.nef`): CandidateRow => ({
  id, name, path: `/${name}`, kind: "Photos", size: "10", status: "Possible", deletion: "Deleted", recoverable: true, folders: [], directory: false,
});
const flags: CheckFlags = { pageBusy: false, previewing: false, operationRunning: false, cacheBusy: false, scanState: "completed", sourceBlocked: false };
const scan = { ...defaultScanState(), session: 4, state: "completed" };
const notes: string[] = [];

function Harness({ selected }: { selected: CandidateRow }) {
  const checks = useChecks({ scan, selected, galleryEpoch: 0, notify: (t) => notes.push(t) });
  return (
    <>
      <InspectActions candidate={selected} checks={checks} flags={flags} />
      <RawBlock candidate={selected} checks={checks} flags={flags} destinationChosen={false} extracting={false} onExtract={() => {}} />
    </>
  );
}

let host: HTMLDivElement;
let root: Root;
let replies: Record<string, (args: Record<string, unknown>) => Promise<unknown>>;
beforeEach(() => {
  notes.length = 0;
  replies = { raw_decoder_available: async () => true };
  setInvokerForTests((name, args) => (replies[name] ?? (async () => null))(args));
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  setInvokerForTests(null);
});
const flush = () => act(async () => { for (let i = 0; i < 6; i++) await Promise.resolve(); });
const button = (start: string) => [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.startsWith(start))!;

describe("checks on the Details tab", () => {
  it("an inspection answered after the selection moved on is not shown", async () => {
    let answer: (v: unknown) => void = () => {};
    replies.inspect_candidate = () => new Promise((r) => (answer = r));
    act(() => root.render(<Harness selected={row("a")} />));
    await flush();
    act(() => button("Validate content").click());
    act(() => root.render(<Harness selected={row("b")} />));
    answer({ expected: null, detected: null, signature: "", validation: "", bytes_examined: "0", size: "0", header_hex: "", zero_ratio: null, clusters_total: "0", clusters_free: "0", clusters_allocated: "0", clusters_unknown: "0", map_available: false, resident: false, complete: false, checks: [], notes: [], integrity: null });
    await flush();
    expect(host.textContent).not.toContain("Content validation");
    expect(button("Validate content").textContent).toBe("Validate content · b.nef");
  });

  it("a RAW reply naming another file fails and leaves the RAW state unchanged", async () => {
    replies.validate_raw_files = async () => [{ id: "a", name: "twin.nef", decode: { status: "RAW Decodable", width: 1, height: 1, data_errors: 0, note: "" } }];
    act(() => root.render(<Harness selected={row("a")} />));
    await flush();
    act(() => button("Validate RAW sensor").click());
    await flush();
    expect(notes).toEqual(["Invalid RAW batch response"]);
    expect(host.querySelector(".kld-badge")?.textContent).toBe("RAW Unverified");
  });

  it.each<[string, () => Promise<unknown>]>([
    ["answers no", async () => false],
    ["fails", async () => Promise.reject(new Error("x"))],
  ])("when the decoder probe %s, validation is disabled and the warning shows", async (_, probe) => {
    replies.raw_decoder_available = probe;
    act(() => root.render(<Harness selected={row("a")} />));
    await flush();
    expect(button("Validate RAW sensor").disabled).toBe(true);
    expect(host.textContent).toContain("LibRaw decoder missing. Keep KldRawProbe + libraw.so beside the executable.");
  });
});
