import { describe, expect, it } from "vitest";
import {
  allFormats,
  changeJournalOffered,
  checkDiskImageReply,
  clearGroup,
  continueArgs,
  defaultFormats,
  formatOptions,
  initialSetup,
  newScanArgs,
  pickerFilters,
  registerRow,
  resumeArgs,
  selectGroup,
  splitRequest,
  storageValues,
  toggleFormat,
  toolQualifies,
  usedShare,
  visibleSelection,
  type ToolKind,
} from "../../src/pages/scan/model";
import { defaultScanState, type Source } from "../../src/records";

const row = (id: string, over: Partial<Source> = {}): Source => ({
  id,
  name: id,
  filesystem: "FAT32",
  total: "1000",
  free: null,
  kind: "image",
  image: id.startsWith("image-") || id.startsWith("virtual-") || id.startsWith("acquisition-") || id.startsWith("split-"),
  ...over,
});

describe("Split RAW request", () => {
  it.each([
    ["1", "", null],
    ["1000", "", null],
    ["2a", "", null],
    ["", "", null],
    ["02", "", { count: 2, expectedSize: null }],
    ["999", "", { count: 999, expectedSize: null }],
    ["3", "1000", null],
    ["3", "0", null],
    ["3", "000", null],
    ["3", "18446744073709551616", null],
    ["3", "12a", null],
    ["3", "-512", null],
    ["3", "000512", { count: 3, expectedSize: "512" }],
    ["3", "18446744073709551104", { count: 3, expectedSize: "18446744073709551104" }],
  ])("count %j, size %j", (count, size, expected) => {
    expect(splitRequest(count, size)).toEqual(expected);
  });
});

describe("format selection", () => {
  it("keeps the order of selection: JPEG off and on goes last", () => {
    const start = defaultFormats();
    const again = toggleFormat(toggleFormat(start, "jpeg", false), "jpeg", true);
    expect(again).toEqual([...start.filter((f) => f !== "jpeg"), "jpeg"]);
  });
  it("Select group appends the missing ids in table order; Clear group removes the group", () => {
    const grown = selectGroup(["sqlite"], "Archives & databases");
    expect(grown).toEqual(["sqlite", "rar", "7z", "gzip", "tar", "cab"]);
    expect(clearGroup([...grown, "png"], "Archives & databases")).toEqual(["png"]);
  });
  it("All gives 23 in table order; Default 12 in table order", () => {
    expect(allFormats()).toEqual(formatOptions.map((f) => f.id));
    expect(allFormats()).toHaveLength(23);
    expect(defaultFormats()).toEqual(["jpeg", "png", "gif", "bmp", "tiff", "pdf", "zip", "riff", "mp4", "sqlite", "rar", "7z"]);
  });
});

describe("storage tools", () => {
  const restricted = row("physical-1", { filesystem: "Access restricted", image: false });
  const cases: [string, Source | null, Record<ToolKind, boolean>][] = [
    ["no selection", null, { health: false, ext: false, lost: false, imaging: false }],
    ["disk", row("physical-0", { image: false }), { health: true, ext: false, lost: false, imaging: true }],
    ["restricted disk", restricted, { health: true, ext: false, lost: false, imaging: false }],
    ["volume", row("volume-sda1", { image: false }), { health: true, ext: false, lost: false, imaging: true }],
    ["RAW image", row("image-7"), { health: true, ext: true, lost: true, imaging: true }],
    ["RAW image with a 21-digit number", row("image-123456789012345678901"), { health: true, ext: false, lost: true, imaging: true }],
    ["virtual partition", row("virtual-1"), { health: true, ext: false, lost: false, imaging: false }],
    ["acquisition image", row("acquisition-1"), { health: true, ext: false, lost: false, imaging: false }],
    ["an image-like id that is not an image", row("image-3", { image: false }), { health: true, ext: false, lost: false, imaging: true }],
  ];
  it.each(cases)("%s", (_name, source, expected) => {
    for (const kind of Object.keys(expected) as ToolKind[]) expect([kind, toolQualifies(kind, source)]).toEqual([kind, expected[kind]]);
  });
});

describe("start arguments", () => {
  const image = row("image-1");
  it("a new Quick scan sends no formats, the chosen profile and the journal only for an image", () => {
    const setup = { ...initialSetup(), profile: "gentle" as const, changeJournal: true };
    expect(newScanArgs(setup, image)).toEqual({
      sourceId: "image-1", mode: "quick", formats: [], profile: "gentle", continueSession: null, resumeCoverage: false, usnJournal: true,
    });
    expect(newScanArgs(setup, row("volume-sda1", { image: false })).usnJournal).toBe(false);
    expect(newScanArgs({ ...setup, deep: true }, image).usnJournal).toBe(false);
  });
  it("a new Deep scan sends the deep mode and the formats in selection order", () => {
    const setup = { ...initialSetup(), deep: true, deepMode: "very-deep" as const, formats: ["sqlite", "jpeg"] };
    expect(newScanArgs(setup, image)).toMatchObject({ mode: "very-deep", formats: ["sqlite", "jpeg"], profile: "balanced", usnJournal: false });
  });
  it("continue takes the state's source and session; resume takes the state's mode, formats and profile", () => {
    const state = { ...defaultScanState(), session: 9, source: image, mode: "deep", formats: ["png"], performance_profile: "fast" };
    const setup = { ...initialSetup(), deepMode: "smart" as const, formats: ["jpeg", "pdf"], profile: "gentle" as const, changeJournal: true };
    expect(continueArgs(setup, state)).toEqual({
      sourceId: "image-1", mode: "smart", formats: ["jpeg", "pdf"], profile: "gentle", continueSession: 9, resumeCoverage: false, usnJournal: false,
    });
    expect(resumeArgs(state)).toEqual({
      sourceId: "image-1", mode: "deep", formats: ["png"], profile: "fast", continueSession: 9, resumeCoverage: true, usnJournal: false,
    });
    expect(continueArgs(setup, defaultScanState())).toBeNull();
    expect(resumeArgs(defaultScanState())).toBeNull();
  });
  it("the change-journal card is offered for images only, never virtual or acquisition", () => {
    expect([image, row("split-2"), row("virtual-1"), row("acquisition-3"), row("volume-a", { image: false }), null].map(changeJournalOffered)).toEqual([
      true, true, false, false, false, false,
    ]);
  });
});

describe("source rows", () => {
  it.each([
    ["1000", "250", 75],
    ["0", "0", null],
    ["1000", null, null],
    ["1000", "2000", 0],
    ["1000", "1000", 0],
    ["1000", "0", 100],
    ["18446744073709551615", "9223372036854775807", 50],
  ])("total %j, free %j → used %j", (total, free, expected) => {
    const share = usedShare(total, free);
    if (expected === null) expect(share).toBeNull();
    else expect(Math.round(share!)).toBe(expected);
  });
  it("the Status cell falls back to Access restricted", () => {
    expect(storageValues(row("physical-1", { filesystem: "Access restricted", status: [] }), "status")).toEqual(["Access restricted"]);
    expect(storageValues(row("physical-1", { filesystem: "Access restricted", status: ["Offline"] }), "status")).toEqual(["Offline"]);
    expect(storageValues(row("physical-1", { partitionType: "" }), "partitionType")).toEqual([]);
  });
  it("a selection the filter hides is no selection", () => {
    const list = [row("volume-a", { image: false }), row("physical-0", { image: false })];
    expect(visibleSelection(list, "physical", "volume-a")).toBeNull();
    expect(visibleSelection(list, "all", "volume-a")?.id).toBe("volume-a");
  });
  it("registration moves a listed id to the end", () => {
    expect(registerRow([row("image-1"), row("image-2")], row("image-1", { name: "new" })).map((r) => [r.id, r.name])).toEqual([
      ["image-2", "image-2"],
      ["image-1", "new"],
    ]);
  });
});

describe("opening an image", () => {
  it.each([
    [{ kind: "split_required", path: "/m/set.001" }, true, { split: "/m/set.001" }],
    [{ kind: "split_required", path: "/m/set.001" }, false, { error: "Invalid disk image response" }],
    [{ kind: "split_required", path: "" }, true, { error: "Invalid disk image response" }],
    [{ kind: "registered", source: row("volume-a", { image: false }) }, true, { error: "Invalid disk image response" }],
    [{ kind: "registered", source: row("", { image: true }) }, true, { error: "Invalid disk image response" }],
  ] as const)("%j with the Split RAW flag %j", (reply, split, expected) => {
    expect(checkDiskImageReply(reply as never, split)).toEqual(expected);
  });
  it("with every probe false the picker has two filters; with all true the combined list has each extension once", () => {
    const none = { split: false, vhd: false, vhdx: false, vmdk: false, ewf: false, acquisition: false };
    expect(pickerFilters(none)).toEqual([
      { name: "Supported disk images", extensions: ["img", "raw", "dd", "bin"] },
      { name: "Raw disk image", extensions: ["img", "raw", "dd", "bin"] },
    ]);
    const all = pickerFilters({ split: true, vhd: true, vhdx: true, vmdk: true, ewf: true, acquisition: true });
    expect(all.map((f) => f.name)).toEqual([
      "Supported disk images", "Raw disk image", "First segment (.001)", "VHD disk image", "VHDX disk image", "VMDK disk image", "E01 disk image", "Managed acquisition image",
    ]);
    expect(all[0].extensions).toEqual(["img", "raw", "dd", "bin", "001", "vhd", "vhdx", "vmdk", "e01"]);
  });
});
