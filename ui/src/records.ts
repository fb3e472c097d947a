// The program's reply records, with the keys the front end reads.
import { anyJson, bool, decimal, fail, list, nullable, num, object, optional, record, text, type Decoder } from "./decode";

export interface Source {
  id: string;
  name: string;
  filesystem: string;
  total: string;
  free: string | null;
  kind: string;
  image: boolean;
  healthRevision?: string;
  [key: string]: unknown;
}

export const decodeSource: Decoder<Source> = record({
  id: text,
  name: text,
  filesystem: text,
  total: text,
  free: nullable(text),
  kind: text,
  image: bool,
  healthRevision: optional(text),
});

export interface ScanState {
  session: number;
  state: string;
  phase: string;
  operation: string;
  scanned: string;
  total: string;
  bytes_read: string;
  unreadable: string;
  found: number;
  available: number;
  candidate_revision: number;
  speed: number;
  read_rate: number;
  elapsed: number;
  read_requests: number;
  errors: number;
  message: string;
  progress: number | null;
  cached: boolean;
  source: Source | null;
  mode: string;
  formats: string[];
  performance_profile: string;
  recovering: boolean;
  recovery_progress?: { request: string; processed: number; total: number } | null;
  cache_status: string;
  cache_state: string;
  cache_identity: string;
  cache_busy: boolean;
  source_verifying?: boolean;
  source_blocked: boolean;
  usn_journal?: boolean;
  usn_reconnectable?: boolean;
  checkpoint: { next_window: number; windows: number } | null;
  records?: number;
  target_report?: unknown;
  [key: string]: unknown;
}

/** The held record until the first reply of the program. */
export function defaultScanState(): ScanState {
  return {
    session: 0,
    state: "idle",
    phase: "idle",
    scanned: "0",
    total: "0",
    found: 0,
    available: 0,
    candidate_revision: 0,
    speed: 0,
    read_rate: 0,
    elapsed: 0,
    bytes_read: "0",
    read_requests: 0,
    records: 0,
    message: "",
    unreadable: "0",
    recovering: false,
    cached: false,
    source_blocked: false,
    cache_status: "",
    cache_state: "not_saved",
    cache_identity: "unknown",
    cache_busy: false,
    source: null,
    mode: "quick",
    formats: [],
    performance_profile: "balanced",
    checkpoint: null,
    operation: "",
    target_report: null,
    progress: null,
    errors: 0,
  };
}

const decodeRecoveryProgress = nullable(record({ request: text, processed: num, total: num }));

export const decodeScanState: Decoder<ScanState> = record({
  session: num,
  state: text,
  phase: text,
  operation: text,
  scanned: decimal,
  total: decimal,
  bytes_read: decimal,
  unreadable: decimal,
  found: num,
  available: num,
  candidate_revision: num,
  speed: num,
  read_rate: num,
  elapsed: num,
  read_requests: num,
  errors: num,
  message: text,
  progress: nullable(num),
  cached: bool,
  source: nullable(decodeSource),
  mode: text,
  formats: list(text),
  performance_profile: text,
  recovering: bool,
  recovery_progress: optional(decodeRecoveryProgress),
  cache_status: text,
  cache_state: text,
  cache_identity: text,
  cache_busy: bool,
  source_verifying: optional(bool),
  source_blocked: bool,
  usn_journal: optional(bool),
  usn_reconnectable: optional(bool),
  checkpoint: nullable(record({ next_window: num, windows: num })),
});

export interface CandidateRow {
  id: string;
  name: string;
  path: string;
  kind: string;
  size: string;
  status: string;
  deletion: string;
  recoverable: boolean;
  folders: string[];
  directory: boolean;
  [key: string]: unknown;
}

export interface CacheSettings {
  folder: string;
  default_folder: string;
  autosave: boolean;
  session_file: string | null;
  last_saved: string | null;
  warning: string;
  [key: string]: unknown;
}

export const decodeCacheSettings: Decoder<CacheSettings> = record({
  folder: text,
  default_folder: text,
  autosave: bool,
  session_file: nullable(text),
  last_saved: nullable(text),
  warning: text,
});

export interface SavedSessionRow {
  path: string;
  name: string;
  bytes: number;
  modified: number;
  current: boolean;
}

export const decodeSavedSessionRow: Decoder<SavedSessionRow> = record({ path: text, name: text, bytes: num, modified: num, current: bool });

export type DiskImageReply = { kind: "registered"; source: Source } | { kind: "split_required"; path: string };

export const decodeDiskImageReply: Decoder<DiskImageReply> = (v) => {
  const r = object(v);
  if (r.kind === "registered") return { kind: "registered", source: decodeSource(r.source) };
  if (r.kind === "split_required") return { kind: "split_required", path: text(r.path) };
  return fail();
};

export const decodeRecoverySummary = record({
  raw_decodable: num,
  raw_uncertain: num,
  raw_decode_failed: num,
  jpeg_written: num,
  jpeg_failed: num,
  skipped: num,
  skipped_existing: num,
  duplicates: num,
  renamed: num,
  overwritten: num,
  written: num,
  directories: num,
  partial: num,
  failed: num,
  messages: list(text),
});

export const decodePreviewPayload = record({
  kind: text,
  mime: nullable(text),
  data: text,
  truncated: bool,
  note: text,
});

export const decodePhotoBatch = list(record({ id: text, photo: nullable(object), error: nullable(text) }));

export const decodeRawBatch = list(
  record({
    id: text,
    name: text,
    decode: record({ status: text, width: num, height: num, data_errors: num, layout_checked: bool, note: text }),
  }),
);

export const decodeExtReview = record({ source_id: text, review_id: text, evidence_digest: text, report: object });
export const decodeExtReceipt = record({ source_id: text, review_id: text, receipt: object });
export const passThrough = anyJson;
