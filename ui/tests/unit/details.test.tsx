import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { defaultScanState, type CandidateRow } from "../../src/records";
import { CandidateDetails } from "../../src/pages/results/preview/details/CandidateDetails";
import { InspectionReport, IntegrityView, RelationView, type CandidateInspection, type ExtentIntegrity } from "../../src/pages/results/preview/details/InspectionReport";
import { logicalMode, photoDate, popupPlace, reasonHex } from "../../src/pages/results/preview/details/format";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const row = (over: Partial<CandidateRow> = {}): CandidateRow => ({
  id: "c1", name: "FILE0001.JPG", path: "/DCIM/FILE0001.JPG", kind: "Photos", size: "2048", status: "Possible", deletion: "Deleted",
  recoverable: true, folders: [], directory: false, created: null, modified: null, ...over,
});
const render = (node: React.ReactNode) => act(() => root.render(node));
const fact = (label: string) => [...host.querySelectorAll(".kld-fact")].find((f) => f.querySelector("dt")?.textContent === label)?.querySelector("dd")?.textContent;
const openAll = () => {
  for (let i = 0; i < 4; i++) for (const b of host.querySelectorAll<HTMLButtonElement>(".kld-collapsible-head[aria-expanded=false]")) act(() => b.click());
};

describe("details facts", () => {
  it("a carved file has an unknown original name, a generated name and the unknown-deletion help", () => {
    render(<CandidateDetails candidate={row({ deletion: "Unknown", size: "unknown" })} scan={defaultScanState()} />);
    expect(fact("Size")).toBe("Unknown size");
    openAll();
    expect(fact("Original name")).toBe("Unknown");
    expect(fact("Generated name")).toBe("FILE0001.JPG");
    act(() => host.querySelector<HTMLButtonElement>("button[aria-label=Deletion]")!.focus());
    const tip = document.querySelector("[role=tooltip]")!;
    expect(tip.textContent).toBe("UnknownThe deletion state is unknown. Files found by signature do not establish whether they were deleted.");
    act(() => host.querySelector<HTMLButtonElement>("button[aria-label=Deletion]")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(document.querySelector("[role=tooltip]")).toBeNull();
  });

  it.each<[string | null, string]>([
    ["2023-02-29T10:11:12", "-"],
    ["2024-02-29T10:11:12", "2024-02-29 10:11:12 +02:00"],
    ["2024-13-01T10:11:12", "-"],
    ["2024-01-01 10:11:12", "-"],
  ])("a photo taken %s without a created date shows %s", (taken, shown) => {
    render(<CandidateDetails candidate={row({ created: "not a date", photo: { date_taken: taken, date_offset: "+02:00" } })} scan={defaultScanState()} />);
    expect(fact("Created")).toBe(shown);
  });

  it.each<[number, string]>([
    [256, "0x100"],
    [0, "0x0"],
    [0x80000102, "0x80000102"],
  ])("reason %s reads %s", (reason, text) => expect(reasonHex(reason)).toBe(text));

  it("journal evidence lists its name, flags and coverage", () => {
    const journal_name = {
      name: "report.docx", original_name: null, journal_only: false, historical_path: "\\\\?\\C:\\Users\\a\\report.docx", reference: "0x1", parent: "0x2",
      event_usn: "4096", event_filetime: "133000000000000000", reason: 256, directory: false,
      scope: { volume_serial: "AB", journal_reference: "9", coverage_start: "0", coverage_end: "65536", retained_sha256: "ff", journal_id: null, lowest_valid_usn: "0", prefix_omitted: true },
    };
    render(<CandidateDetails candidate={row({ journal_name })} scan={defaultScanState()} />);
    openAll();
    expect(fact("Suggested name")).toBe("report.docx");
    expect(fact("Historical path")).toBe("C:\\Users\\a\\report.docx");
    expect(fact("Reason flags")).toBe("0x100");
    expect(fact("Retained byte range")).toBe("0 – 65536");
    expect(host.textContent).toContain("Journal generation not verified · Older prefix omitted");
    expect(host.textContent).toContain("Historical journal observation, not content validation.");
  });

  it.each<[string, boolean]>([
    ["vhd-image-3", true],
    ["virtual-offline-12", true],
    ["image-1", false],
    ["physical-0", false],
  ])("source %s counts offsets as logical: %s", (id, logical) => expect(logicalMode(id)).toBe(logical));
});

describe("help popup placement", () => {
  it.each<[string, { left: number; top: number; right: number; bottom: number }, { left: number; top: number }]>([
    ["above its button", { left: 300, top: 400, right: 320, bottom: 420 }, { left: 66, top: 292 }],
    ["below it near the top edge", { left: 300, top: 20, right: 320, bottom: 40 }, { left: 66, top: 48 }],
    ["inside the left edge", { left: 10, top: 400, right: 30, bottom: 420 }, { left: 12, top: 292 }],
    ["inside the right edge", { left: 1000, top: 400, right: 1020, bottom: 420 }, { left: 754, top: 292 }],
  ])("%s", (_, button, place) => expect(popupPlace(button, 254, 100, 1020, 800)).toEqual(place));
});

const integrity = (over: Partial<ExtentIntegrity> = {}): ExtentIntegrity => ({
  provenance: "NTFS data runs", view_base: "1048576", logical_bytes: "4096", mapped_bytes: "4096", unique_bytes: "0", repeated_bytes: "0",
  unmapped_bytes: "0", free_bytes: "0", allocated_bytes: "0", unknown_bytes: "0", unreadable_bytes: "0", unreadable_scope: "Not observed",
  layout_complete: true, allocation_limited: false, owner_scan: null, acquisition_coverage: null, request_evidence: null, notes: [], ...over,
});
const report = (over: Partial<CandidateInspection> = {}): CandidateInspection => ({
  expected: "JPEG", detected: "JPEG", signature: "Signature match", validation: "Structure valid", bytes_examined: "4096", size: "4096",
  header_hex: "FF D8 FF E0", zero_ratio: 0.125, clusters_total: "4", clusters_free: "3", clusters_allocated: "1", clusters_unknown: "0",
  map_available: true, resident: false, complete: true, checks: ["PASS header", "FAIL trailer missing"], notes: [], integrity: null, ...over,
});

describe("inspection evidence", () => {
  it("shows the clusters as a bar, checks as plain or warning lines", () => {
    render(<InspectionReport report={report()} />);
    expect(host.querySelector("[aria-label='Allocation evidence'] .is-free")!.getAttribute("style")).toContain("width: 75%");
    expect(fact("Zero blocks")).toBe("12.5% sampled");
    const lines = [...host.querySelectorAll(".kld-check-line")].map((l) => [l.textContent?.trim(), l.classList.contains("kld-details-warning")]);
    expect(lines).toEqual([["PASS header", false], ["FAIL trailer missing", true]]);
  });

  it("resident data shows its sentence and no bar even with counted clusters", () => {
    render(<InspectionReport report={report({ resident: true })} />);
    expect(host.textContent).toContain("Resident data inside the metadata record.");
    expect(host.querySelector(".kld-allocation-bar")).toBeNull();
  });

  it("no unique bytes: no bar, all twelve fields", () => {
    render(<IntegrityView integrity={integrity()} />);
    expect(host.querySelector(".kld-allocation-bar")).toBeNull();
    expect(host.querySelectorAll(".kld-fact")).toHaveLength(12);
    expect(fact("Logical length")).toBe("4 KB (4096 B)");
  });

  it("acquisition coverage wins over request evidence", () => {
    const range = { state: "bad", volume_offset: "0", source_offset: "512", length: "512" };
    render(
      <IntegrityView
        integrity={integrity({
          acquisition_coverage: { rescued_bytes: "0", bad_bytes: "512", pending_bytes: "0", untried_bytes: "0", unknown_bytes: "0", limited: false, details_limited: false, ranges: [range] },
          request_evidence: { failed_request_bytes: "512", limited: false, details_limited: false, ranges: [] },
        })}
      />,
    );
    expect(host.textContent).toContain("Verified acquisition range evidence");
    expect(host.textContent).not.toContain("Observed failed request ranges");
    expect(host.textContent).toContain("bad: Volume offset 0 / Source offset 512 / ");
  });

  it("a relation leaves out empty lines and translates the provenance parts", () => {
    render(<RelationView relation={{ relation: "Same extents", overlap_bytes: null, first_unique_bytes: "0", second_unique_bytes: null, provenance: "a / b", note: "" }} />);
    expect([...host.querySelector(".kld-relation")!.children].map((e) => e.textContent)).toEqual(["Same extents", expect.stringMatching(/^First \/ second unique bytes: .* \/ .*\(0 B\)$/), "a / b"]);
  });
});

describe("photo dates", () => {
  it("keeps the offset only when set", () => expect(photoDate({ date_taken: "2020-01-02T03:04:05", date_offset: "" })).toBe("2020-01-02 03:04:05"));
});
