// The disk imaging dialog's rules: the image name, the target path, the
// space rule, the status's strict reading and what it shows.
import { decimal, nullable, optional, record, text } from "../../decode";

export const IMAGE_SUFFIX = ".kld.img";
export const MAP_SUFFIX = ".kldmap";
/** Room kept beside the image for its map and the file system: 300 MiB. */
export const SPACE_MARGIN = 314572800n;

export function normalizeName(name: string): string {
  if (name === "" || name.toLowerCase().endsWith(IMAGE_SUFFIX)) return name;
  return name + IMAGE_SUFFIX;
}

/**
 * Whether a normalised name may name a new image: 1 to 200 characters before
 * the suffix, not beginning with a dot, and none of them a slash or NUL. The
 * device names and characters that Windows reserves are legal names here.
 */
export function imageNameRule(name: string): boolean {
  const m = /^(.{1,200})\.kld\.img$/is.exec(name);
  if (!m) return false;
  if (/[/\u0000]/.test(m[1])) return false;
  return !name.startsWith(".");
}

/** The image file a new image goes to: the folder, "/", the name; empty when either is unusable. */
export function targetPath(resume: boolean, folder: string, name: string, existing: string): string {
  if (resume) return existing;
  const normalized = normalizeName(name);
  if (folder === "" || !imageNameRule(normalized)) return "";
  return `${folder.replace(/[\\/]+$/, "")}/${normalized}`;
}

export function spaceReady(resume: boolean, total: string, free: string | undefined): boolean {
  if (resume) return true;
  if (typeof free !== "string" || !/^\d+$/.test(total) || !/^\d+$/.test(free)) return false;
  const t = BigInt(total);
  return t > 0n && BigInt(free) >= t + SPACE_MARGIN;
}

export interface AcquisitionProgress {
  total?: string;
  rescued?: string;
  bad?: string;
  pending?: string;
  untried?: string;
  read_bytes?: string;
  read_errors?: string;
  elapsed_ms?: string;
  checkpoints?: string;
  phase?: string;
}

export interface AcquisitionStatus {
  path: string;
  state: string;
  stop: string | null;
  error: string | null;
  progress: AcquisitionProgress;
}

const opt = optional(decimal);
export const decodeStatus = record<AcquisitionStatus>({
  path: text,
  state: text,
  stop: nullable(text),
  error: nullable(text),
  progress: record<AcquisitionProgress>({
    total: opt,
    rescued: opt,
    bad: opt,
    pending: opt,
    untried: opt,
    read_bytes: opt,
    read_errors: opt,
    elapsed_ms: opt,
    checkpoints: opt,
    phase: optional(text),
  }),
});

export const decodePreflight = record<{ free: string }>({ free: decimal });

export const activeStates = ["verifying", "running", "paused", "stopping"];
export const isActive = (s: AcquisitionStatus | null): boolean => s !== null && activeStates.includes(s.state);

const finalTexts: Record<string, string> = {
  complete: "Image complete",
  incomplete: "Image incomplete",
  cancelled: "Acquisition stopped",
  source_unavailable: "Source unavailable",
  read_error_limit: "Read error limit reached",
  retry_budget: "Retry budget reached",
  time_budget: "Time limit reached",
  map_limit: "Map limit reached",
};

/** The untranslated heading of the progress section. */
export function statusHeading(s: AcquisitionStatus): string {
  if (s.stop !== null && s.stop !== "") return finalTexts[s.stop] ?? s.stop;
  switch (s.state) {
    case "running":
      return s.progress.phase === "retry" ? "Retrying sectors" : "Copying good regions";
    case "verifying":
      return "Verifying source and destination";
    case "stopping":
      return "Stopping acquisition";
    case "paused":
      return "Paused";
    case "failed":
      return "Acquisition failed";
    default:
      return "Acquisition stopped";
  }
}

const n = (v: string | undefined): bigint => (v === undefined ? 0n : BigInt(v));

/** The rescued share with one decimal, as text ("0.0" for an empty total). */
export function rescuedShare(p: AcquisitionProgress): string {
  const total = n(p.total);
  if (total === 0n) return "0.0";
  const rescued = n(p.rescued) < total ? n(p.rescued) : total;
  const tenths = (rescued * 1000n + total / 2n) / total;
  return `${tenths / 10n}.${tenths % 10n}`;
}

/** The four segments' widths in percent: rescued, pending, bad, untried. */
export function segments(p: AcquisitionProgress): number[] {
  const total = n(p.total);
  return [p.rescued, p.pending, p.bad, p.untried].map((v) => {
    if (total === 0n) return 0;
    const share = Number((n(v) * 10000n) / total) / 100;
    return Math.min(100, Math.max(0, share));
  });
}

export function elapsedSeconds(p: AcquisitionProgress): bigint {
  return n(p.elapsed_ms) / 1000n;
}

/** Bytes a second over the time elapsed; 0 while none has. */
export function readRate(p: AcquisitionProgress): bigint {
  const ms = n(p.elapsed_ms);
  return ms === 0n ? 0n : (n(p.read_bytes) * 1000n) / ms;
}

export function canOpenCreated(s: AcquisitionStatus | null): boolean {
  return s !== null && s.stop !== null && s.stop !== "" && n(s.progress.rescued) > 0n;
}
