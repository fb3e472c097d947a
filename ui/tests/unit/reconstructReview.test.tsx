import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setInvokerForTests } from "../../src/commands";
import { defaultScanState, type CandidateRow, type ScanState } from "../../src/records";
import { ReconstructionLauncher } from "../../src/pages/results/preview/reconstruct/ReconstructionLauncher";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const image = { id: "image-1", name: "card.img", filesystem: "FAT32", total: "1", free: null, kind: "image", image: true };
const scan: ScanState = { ...defaultScanState(), session: 9, state: "completed", source: image };
const candidate: CandidateRow = { id: "c7", name: "IMG_1.JPG", path: "/IMG_1.JPG", kind: "Photos", size: "1", status: "Possible", deletion: "Deleted", recoverable: true, folders: [], directory: false };
const hyp = (i: number) => ({
  id: `h${i}`, format: "jpeg", logical_bytes: "100", width: 8, height: 8, sha256: `${i}`.padStart(64, "a"), extents: [{ length: "50" }, { length: "50" }],
  source_offsets: ["1000", "2000"], fragment_sha256: ["f1", "f2"],
});
const preview = (i: number) => ({
  hypothesis_id: `h${i}`, sha256: `${i}`.padStart(64, "a"), logical_bytes: "100", original_width: 8, original_height: 8, fragment_sha256: ["f1", "f2"],
  width: 8, height: 8, png_base64: "iVBORw0KGgoAAAA", note: "",
});

let calls: { name: string; args: Record<string, unknown> }[];
let replies: Record<string, (args: Record<string, unknown>) => Promise<unknown>>;
let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  calls = [];
  replies = {
    reconstruction_available: async () => true,
    reconstruction_candidate_available: async () => true,
    start_reconstruction: async () => ({ token: "tok", report: { selected_id: "c7", view_base: "0", exhaustive_within_two_run_model: true, hypotheses: Array.from({ length: 12 }, (_, i) => hyp(i)) } }),
  };
  setInvokerForTests((name, args) => {
    calls.push({ name, args });
    return (replies[name] ?? (async () => null))(args);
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
const flush = () => act(async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); });
const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>("button")].filter((b) => b.textContent === text);
const names = () => calls.map((c) => c.name).filter((n) => !n.endsWith("available"));

async function openReview() {
  act(() => root.render(<ReconstructionLauncher scan={scan} candidate={candidate} visible disabled={false} />));
  await flush();
  act(() => button("Research reconstruction")[0]!.click());
  await flush();
}

describe("reconstruction review", () => {
  it("lists 8 of 12 hypotheses; closing sends cancel of nothing and discard of the token", async () => {
    await openReview();
    expect(calls.find((c) => c.name === "start_reconstruction")!.args.request).toMatch(/^recon-\d+-\d+$/);
    const left = document.querySelector<HTMLSelectElement>("select")!;
    expect(left.options).toHaveLength(8);
    expect(left.options[0]!.textContent).toBe(`Hypothesis 1 · ${"0".padStart(64, "a").slice(0, 12)}`);
    act(() => button("Close")[0]!.click());
    await flush();
    expect(calls.filter((c) => c.name === "discard_reconstruction").map((c) => c.args)).toEqual([{ session: 9, token: "tok" }]);
  });

  it("a start reply for another candidate is discarded with the mismatch message", async () => {
    replies.start_reconstruction = async () => ({ token: "other", report: { selected_id: "c8", view_base: "0", exhaustive_within_two_run_model: false, hypotheses: [] } });
    await openReview();
    expect(document.querySelector("[role=alert]")?.textContent).toBe("Read-back result does not match the selected hypothesis.");
    expect(calls.filter((c) => c.name === "discard_reconstruction").map((c) => c.args.token)).toEqual(["other"]);
  });

  it("a matching preview is drawn; a mismatching one is refused and draws nothing", async () => {
    replies.preview_reconstruction = async (a) => (a.id === "h0" ? preview(0) : { ...preview(1), width: 641 });
    await openReview();
    act(() => button("Preview hypothesis")[0]!.click());
    await flush();
    expect(document.querySelectorAll("img[alt='Derived PNG preview']")).toHaveLength(1);
    act(() => button("Preview hypothesis")[1]!.click());
    await flush();
    expect(document.querySelector("[role=alert]")?.textContent).toBe("Read-back result does not match the selected hypothesis.");
    expect(document.querySelectorAll("img")).toHaveLength(0);
  });

  it("changing the left choice while its preview loads cancels that request", async () => {
    replies.preview_reconstruction = () => new Promise(() => {});
    await openReview();
    act(() => button("Preview hypothesis")[0]!.click());
    await flush();
    const request = calls.find((c) => c.name === "preview_reconstruction")!.args.request;
    const left = document.querySelector<HTMLSelectElement>("select")!;
    act(() => {
      left.value = "h3";
      left.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await flush();
    expect(calls.filter((c) => c.name === "cancel_reconstruction").map((c) => c.args)).toEqual([{ session: 9, request }]);
  });

  it("one hypothesis: the right side and the comparison stay disabled; unmounting releases the token", async () => {
    replies.start_reconstruction = async () => ({ token: "t1", report: { selected_id: "c7", view_base: "0", exhaustive_within_two_run_model: true, hypotheses: [hyp(0)] } });
    await openReview();
    const right = document.querySelectorAll<HTMLSelectElement>("select")[1]!;
    expect(right.disabled).toBe(true);
    expect(button("Preview hypothesis")[1]!.disabled).toBe(true);
    expect(button("Compare hypotheses")[0]!.disabled).toBe(true);
    act(() => root.render(<ReconstructionLauncher scan={{ ...scan, state: "scanning" }} candidate={candidate} visible disabled={false} />));
    await flush();
    expect(names()).toEqual(["start_reconstruction", "discard_reconstruction"]);
  });
});
