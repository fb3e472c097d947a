// What the Scan page shows and sends, as plain functions of its inputs: the
// source types and filters, the storage cells, the used share, the tools'
// qualification, the picker filters, the Split RAW request, the format
// selection and the start arguments.
import type { DiskImageReply, ScanState, Source } from "../../records";

export type SourceType = "Image" | "Disk" | "Volume";
export type SourceFilter = "all" | "volume" | "physical" | "image";

export function sourceType(s: Source): SourceType {
  if (s.image) return "Image";
  return s.id.startsWith("physical-") ? "Disk" : "Volume";
}

export const filters: { id: SourceFilter; label: string }[] = [
  { id: "all", label: "All sources" },
  { id: "volume", label: "Volumes" },
  { id: "physical", label: "Disks" },
  { id: "image", label: "Images" },
];

export function shownRows(sources: readonly Source[], filter: SourceFilter): Source[] {
  switch (filter) {
    case "all":
      return [...sources];
    case "volume":
      return sources.filter((s) => sourceType(s) === "Volume");
    case "physical":
      return sources.filter((s) => sourceType(s) === "Disk");
    case "image":
      return sources.filter((s) => s.image);
  }
}

/** The shown row with the selected id; a hidden selection counts as none. */
export function visibleSelection(sources: readonly Source[], filter: SourceFilter, selected: string): Source | null {
  if (!selected) return null;
  return shownRows(sources, filter).find((s) => s.id === selected) ?? null;
}

export const ACCESS_RESTRICTED = "Access restricted";

export const storageColumns = [
  { label: "Partition type", field: "partitionType" },
  { label: "Partition style", field: "partitionStyle" },
  { label: "Status", field: "status" },
  { label: "Media type", field: "mediaType" },
  { label: "Bus type", field: "busType" },
] as const;

export type StorageLabel = (typeof storageColumns)[number]["label"];

/** The untranslated values of one storage cell. */
export function storageValues(s: Source, field: (typeof storageColumns)[number]["field"]): string[] {
  const value = s[field];
  if (field === "status") {
    const list = Array.isArray(value) ? value.filter((v): v is string => typeof v === "string" && v !== "") : [];
    if (list.length > 0) return list;
    return s.filesystem === ACCESS_RESTRICTED ? [ACCESS_RESTRICTED] : [];
  }
  return typeof value === "string" && value !== "" ? [value] : [];
}

export function statusWarns(values: readonly string[]): boolean {
  return values.some((v) => v === "Offline" || v === "Read-only" || v === ACCESS_RESTRICTED);
}

const digits = /^\d+$/;

function big(text: string | null | undefined): bigint | null {
  return typeof text === "string" && digits.test(text) ? BigInt(text) : null;
}

/** The used share in percent (0 … 100), or null when it cannot be told. */
export function usedShare(total: string, free: string | null): number | null {
  const t = big(total);
  const f = big(free);
  if (t === null || f === null || t <= 0n) return null;
  if (f >= t) return 0;
  // Per ten thousand, in whole numbers, so huge counts keep their precision.
  const used = ((t - f) * 10000n) / t;
  return Math.min(100, Math.max(0, Number(used) / 100));
}

export function positive(total: string): boolean {
  const t = big(total);
  return t !== null && t > 0n;
}

/** A Split RAW file-system text: its segment count, else null. */
export function splitSegments(filesystem: string): string | null {
  const m = /^Split RAW \((\d+) segments\)$/.exec(filesystem);
  return m ? m[1] : null;
}

export type ToolKind = "health" | "ext" | "lost" | "imaging";

export interface ToolOffers {
  inShell: boolean;
  extEvidence: boolean;
  virtualPartition: boolean;
  acquisition: boolean;
}

export const toolGroups: { group: string; entries: { kind: ToolKind; label: string }[] }[] = [
  {
    group: "Inspect source",
    entries: [
      { kind: "health", label: "Storage health" },
      { kind: "ext", label: "EXT metadata review" },
      { kind: "lost", label: "Find lost partitions" },
    ],
  },
  { group: "Disk imaging", entries: [{ kind: "imaging", label: "Create disk image" }] },
];

export function toolOffered(kind: ToolKind, o: ToolOffers): boolean {
  switch (kind) {
    case "health":
      return o.inShell;
    case "ext":
      return o.extEvidence;
    case "lost":
      return o.virtualPartition;
    case "imaging":
      return o.acquisition;
  }
}

export function toolQualifies(kind: ToolKind, s: Source | null): boolean {
  if (!s) return false;
  switch (kind) {
    case "health":
      return true;
    case "ext":
      return s.image && /^image-\d{1,20}$/.test(s.id);
    case "lost":
      return s.image && /^image-\d+$/.test(s.id);
    case "imaging":
      return s.filesystem !== ACCESS_RESTRICTED && (!s.image || /^image-\d+$/.test(s.id));
  }
}

export interface PickerFlags {
  split: boolean;
  vhd: boolean;
  vhdx: boolean;
  vmdk: boolean;
  ewf: boolean;
  acquisition: boolean;
}

export interface PickerFilter {
  name: string;
  extensions: string[];
}

/** The image picker's filters, untranslated, in their order. */
export function pickerFilters(f: PickerFlags): PickerFilter[] {
  const rows: PickerFilter[] = [{ name: "Raw disk image", extensions: ["img", "raw", "dd", "bin"] }];
  if (f.split) rows.push({ name: "First segment (.001)", extensions: ["001"] });
  if (f.vhd) rows.push({ name: "VHD disk image", extensions: ["vhd"] });
  if (f.vhdx) rows.push({ name: "VHDX disk image", extensions: ["vhdx"] });
  if (f.vmdk) rows.push({ name: "VMDK disk image", extensions: ["vmdk"] });
  if (f.ewf) rows.push({ name: "E01 disk image", extensions: ["e01"] });
  if (f.acquisition) rows.push({ name: "Managed acquisition image", extensions: ["img"] });
  const all: string[] = [];
  for (const r of rows) for (const e of r.extensions) if (!all.includes(e)) all.push(e);
  return [{ name: "Supported disk images", extensions: all }, ...rows];
}

/** What an `open_disk_image` reply asks for, or the fixed failure text. */
export function checkDiskImageReply(reply: DiskImageReply, splitOn: boolean): { register: Source } | { split: string } | { error: string } {
  if (reply.kind === "split_required") {
    return splitOn && typeof reply.path === "string" && reply.path !== "" ? { split: reply.path } : { error: "Invalid disk image response" };
  }
  if (reply.kind === "registered" && reply.source.image === true && reply.source.id !== "") return { register: reply.source };
  return { error: "Invalid disk image response" };
}

/** The registration rule's list: the same id leaves, the new row goes last. */
export function registerRow(sources: readonly Source[], row: Source): Source[] {
  return [...sources.filter((s) => s.id !== row.id), row];
}

export const MAX_SIZE = 18446744073709551615n;

/** The Split RAW request the two fields make, or null. */
export function splitRequest(countText: string, sizeText: string): { count: number; expectedSize: string | null } | null {
  if (!/^\d{1,3}$/.test(countText)) return null;
  const count = Number(countText);
  if (count < 2 || count > 999) return null;
  if (sizeText === "") return { count, expectedSize: null };
  if (!/^\d{1,20}$/.test(sizeText)) return null;
  const size = BigInt(sizeText);
  if (size === 0n || size % 512n !== 0n || size > MAX_SIZE) return null;
  return { count, expectedSize: size.toString() };
}

// Scan set-up.

export type QuickMode = "quick" | "quick-check";
export type DeepMode = "standard" | "smart" | "deep" | "very-deep";
export type Profile = "gentle" | "balanced" | "fast";

export const quickDepths: { mode: QuickMode; name: string; description: string }[] = [
  { mode: "quick", name: "Find quickly", description: "Find entries · verify on demand" },
  { mode: "quick-check", name: "Check file content", description: "Check available content while scanning" },
];

export const deepDepths: { mode: DeepMode; name: string; description: string }[] = [
  { mode: "standard", name: "Free space only", description: "Known free space" },
  { mode: "smart", name: "Smart Deep", description: "Free space first · full coverage" },
  { mode: "deep", name: "Entire source", description: "Entire volume · sector aligned" },
  { mode: "very-deep", name: "Maximum search depth", description: "Entire volume · byte-level" },
];

export const profiles: { profile: Profile; label: string; description: string; hover: string }[] = [
  { profile: "gentle", label: "Gentle", description: "Less pressure on the source", hover: "4 MiB blocks · 2 workers" },
  { profile: "balanced", label: "Balanced", description: "Recommended", hover: "8 MiB · up to 8 workers" },
  { profile: "fast", label: "Fast", description: "Higher read throughput", hover: "16 MiB · up to 16 workers" },
];

export function profileLabel(p: string): string {
  return p === "gentle" ? "Gentle" : p === "fast" ? "Fast" : "Balanced";
}

export function deepDepthName(mode: string): string {
  return deepDepths.find((d) => d.mode === mode)?.name ?? "Smart Deep";
}

const modeLabels: Record<string, string> = {
  quick: "Quick · Fast metadata",
  "quick-check": "Quick · Metadata check",
  standard: "Deep · Standard",
  smart: "Deep · Smart",
  deep: "Deep Scan",
  "very-deep": "Deep · Very deep",
};

/** The label of a scan mode; an unknown mode is shown as it comes. */
export function scanModeLabel(mode: string): string {
  return modeLabels[mode] ?? mode;
}

export const formatGroups = ["Photos", "Documents", "Audio & video", "Archives & databases"] as const;
export type FormatGroup = (typeof formatGroups)[number];

export interface FormatOption {
  id: string;
  label: string;
  group: FormatGroup;
  onByDefault: boolean;
  note: string | null;
}

const RAW_NOTE = "* RAW candidates are referenced extents, not sensor-decoded originals.";

export const formatOptions: readonly FormatOption[] = [
  { id: "jpeg", label: "JPEG", group: "Photos", onByDefault: true, note: null },
  { id: "png", label: "PNG", group: "Photos", onByDefault: true, note: null },
  { id: "gif", label: "GIF", group: "Photos", onByDefault: true, note: null },
  { id: "bmp", label: "BMP", group: "Photos", onByDefault: true, note: null },
  { id: "tiff", label: "TIFF / NEF / ARW / CR2 / DNG*", group: "Photos", onByDefault: true, note: RAW_NOTE },
  { id: "photoshop", label: "PSD / PSB", group: "Photos", onByDefault: false, note: "PSD/PSB raw or RLE composite; layer contents not decoded." },
  { id: "pdf", label: "PDF", group: "Documents", onByDefault: true, note: null },
  { id: "dxf", label: "DXF (ASCII)", group: "Documents", onByDefault: false, note: "ASCII DXF sections and EOF; CAD geometry is not validated." },
  { id: "zip", label: "ZIP / Office", group: "Documents", onByDefault: true, note: null },
  { id: "ole", label: "OLE / CFB / DOC / XLS / PPT", group: "Documents", onByDefault: false, note: "CFB sector chains; Office subtype hints, not full document validation." },
  { id: "riff", label: "RIFF / WAV / AVI / WebP", group: "Audio & video", onByDefault: true, note: null },
  { id: "mp4", label: "MP4 / MOV / HEIC / CR3*", group: "Audio & video", onByDefault: true, note: RAW_NOTE },
  { id: "ogg", label: "Ogg / Opus / Vorbis", group: "Audio & video", onByDefault: false, note: "Single Ogg audio stream; page CRC and EOS, not decoded audio." },
  { id: "flac", label: "FLAC", group: "Audio & video", onByDefault: false, note: "FLAC with known sample count and frame CRCs; PCM is not decoded." },
  { id: "mp3", label: "MP3", group: "Audio & video", onByDefault: false, note: "MP3 with Xing/Info frame and byte counts; audio is not decoded." },
  { id: "mpeg-ts", label: "MPEG-TS (partial)", group: "Audio & video", onByDefault: false, note: "MPEG-TS packet runs only; original start/end unknown, recovered as partial." },
  { id: "ebml", label: "MKV / WebM", group: "Audio & video", onByDefault: false, note: "Finite Matroska/WebM segments only; codecs not decoded." },
  { id: "sqlite", label: "SQLite", group: "Archives & databases", onByDefault: true, note: null },
  { id: "rar", label: "RAR4 / RAR5", group: "Archives & databases", onByDefault: true, note: "RAR validates archive headers, not decompressed payload." },
  { id: "7z", label: "7-Zip", group: "Archives & databases", onByDefault: true, note: null },
  { id: "gzip", label: "GZIP", group: "Archives & databases", onByDefault: false, note: "GZIP: one validated member; no automatic extraction." },
  { id: "tar", label: "USTAR / TAR", group: "Archives & databases", onByDefault: false, note: "USTAR files/directories; excludes record padding and unsupported extensions." },
  { id: "cab", label: "CAB", group: "Archives & databases", onByDefault: false, note: "Single cabinet structure and available block checksums; no extraction." },
];

export const defaultFormats = (): string[] => formatOptions.filter((f) => f.onByDefault).map((f) => f.id);
export const allFormats = (): string[] => formatOptions.map((f) => f.id);

export function toggleFormat(selection: readonly string[], id: string, on: boolean): string[] {
  const without = selection.filter((s) => s !== id);
  return on ? [...without, id] : without;
}

export function groupIds(group: FormatGroup): string[] {
  return formatOptions.filter((f) => f.group === group).map((f) => f.id);
}

export function groupComplete(selection: readonly string[], group: FormatGroup): boolean {
  return groupIds(group).every((id) => selection.includes(id));
}

export function selectGroup(selection: readonly string[], group: FormatGroup): string[] {
  return [...selection, ...groupIds(group).filter((id) => !selection.includes(id))];
}

export function clearGroup(selection: readonly string[], group: FormatGroup): string[] {
  const ids = groupIds(group);
  return selection.filter((id) => !ids.includes(id));
}

export interface ScanSetup {
  deep: boolean;
  quickMode: QuickMode;
  deepMode: DeepMode;
  formats: string[];
  profile: Profile;
  changeJournal: boolean;
}

export const initialSetup = (): ScanSetup => ({
  deep: false,
  quickMode: "quick",
  deepMode: "smart",
  formats: defaultFormats(),
  profile: "balanced",
  changeJournal: false,
});

/** The change-journal card is offered for a Quick scan of an image that is neither virtual nor acquisition. */
export function changeJournalOffered(s: Source | null): boolean {
  return s !== null && s.image && !s.id.startsWith("virtual-") && !s.id.startsWith("acquisition-");
}

export interface StartArgs {
  sourceId: string;
  mode: string;
  formats: string[];
  profile: string;
  continueSession: number | null;
  resumeCoverage: boolean;
  usnJournal: boolean;
}

export function newScanArgs(setup: ScanSetup, source: Source): StartArgs {
  return {
    sourceId: source.id,
    mode: setup.deep ? setup.deepMode : setup.quickMode,
    formats: setup.deep ? [...setup.formats] : [],
    profile: setup.profile,
    continueSession: null,
    resumeCoverage: false,
    usnJournal: !setup.deep && source.image && setup.changeJournal,
  };
}

export function continueArgs(setup: ScanSetup, state: ScanState): StartArgs | null {
  if (!state.source) return null;
  return {
    sourceId: state.source.id,
    mode: setup.deepMode,
    formats: [...setup.formats],
    profile: setup.profile,
    continueSession: state.session,
    resumeCoverage: false,
    usnJournal: false,
  };
}

export function resumeArgs(state: ScanState): StartArgs | null {
  if (!state.source) return null;
  return {
    sourceId: state.source.id,
    mode: state.mode,
    formats: [...state.formats],
    profile: state.performance_profile,
    continueSession: state.session,
    resumeCoverage: true,
    usnJournal: false,
  };
}
