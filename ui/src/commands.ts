// The one way the interface calls the program: `invokeCommand`, and a thin
// wrapper per command built on it. A wrapper takes its values in a fixed
// order, sends them under the command's argument keys (an absent optional
// value as null, or the wrapper's default), and decodes the reply strictly:
// a reply of the wrong shape fails like the command, with its fixed text.
import { hasBridge, invoke, invokeText } from "./bridge";
import { DecodeError, bool, list, nothing, num, object, text, nullable, type Decoder } from "./decode";
import {
  decodeCacheSettings,
  decodeDiskImageReply,
  decodeExtReceipt,
  decodeExtReview,
  decodePhotoBatch,
  decodePreviewPayload,
  decodeRawBatch,
  decodeRecoverySummary,
  decodeSavedSessionRow,
  decodeScanState,
  decodeSource,
} from "./records";
import { decodeRowChanges, decodeRowPage } from "./sync/rowDecode";
import { RowStore } from "./sync/rowStore";

export { hasBridge };

type Invoker = (name: string, args: Record<string, unknown>) => Promise<unknown>;
let invoker: Invoker = (name, args) => invoke(name, args);
// The commands whose replies are read as text by a reader of their own.
let textInvoker: (name: string, args: Record<string, unknown>) => Promise<unknown> = (name, args) => invokeText(name, args);

/** Replaces the bridge (the unit tests' seam); the replies of text-read commands are the fake's values as JSON. */
export function setInvokerForTests(next: Invoker | null): void {
  invoker = next ?? ((name, args) => invoke(name, args));
  textInvoker = next ? async (name, args) => JSON.stringify(await next(name, args)) : (name, args) => invokeText(name, args);
}

export { errorText } from "./errors";

export function invokeCommand(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return invoker(name, args);
}

const GENERIC_INVALID = "Invalid program response";

interface Spec<R> {
  /** Every argument key in the command's order; the fixed ones take no parameter. */
  keys?: readonly string[];
  decode: Decoder<R>;
  defaults?: Record<string, unknown>;
  fixed?: Record<string, unknown>;
  invalid?: string;
  /** The reply is handed to `decode` as its JSON text. */
  text?: boolean;
}

function command<A extends unknown[], R>(name: string, spec: Spec<R>): ((...values: A) => Promise<R>) & { commandName: string } {
  const keys = spec.keys ?? [];
  const call = async (...values: A): Promise<R> => {
    const args: Record<string, unknown> = {};
    let position = 0;
    for (const key of keys) {
      if (spec.fixed && key in spec.fixed) {
        args[key] = spec.fixed[key];
        continue;
      }
      const given = values[position++];
      args[key] = given !== undefined ? given : (spec.defaults?.[key] ?? null);
    }
    const reply = await (spec.text ? textInvoker : invoker)(name, args);
    try {
      return spec.decode(reply);
    } catch (error) {
      if (error instanceof DecodeError) throw new Error(spec.invalid ?? GENERIC_INVALID);
      throw error;
    }
  };
  return Object.assign(call, { commandName: name });
}

const CANDIDATES = "Invalid candidate page";
const DISK_IMAGE = "Invalid disk image response";
const HEALTH = "Invalid storage health evidence";
const EXT_REPORT = "Invalid EXT metadata report";
const EXT_PREVIEW = "Invalid EXT preview response";
const EXT_RECEIPT = "Invalid EXT output receipt";

const probe = (name: string) => command<[], boolean>(name, { decode: bool });

// Sources and images.
export const listSources = command<[], ReturnType<typeof decodeSource>[]>("list_sources", { decode: list(decodeSource) });
export const openDiskImage = command<[path: string], ReturnType<typeof decodeDiskImageReply>>("open_disk_image", {
  keys: ["path"],
  decode: decodeDiskImageReply,
  invalid: DISK_IMAGE,
});
export const openSplitImage = command<[path: string, count: number, expectedSize?: string | null], ReturnType<typeof decodeSource>>(
  "open_split_image",
  { keys: ["path", "count", "expectedSize"], decode: decodeSource },
);
export const openAcquisitionImage = command<[path: string], ReturnType<typeof decodeSource>>("open_acquisition_image", {
  keys: ["path"],
  decode: decodeSource,
});
export const splitInputAvailable = probe("split_input_available");
export const vhdInputAvailable = probe("vhd_input_available");
export const vhdxInputAvailable = probe("vhdx_input_available");
export const vmdkInputAvailable = probe("vmdk_input_available");
export const ewfInputAvailable = probe("ewf_input_available");

// Disk imaging.
export const acquisitionAvailable = probe("acquisition_available");
export const checkAcquisitionDestination = command<[sourceId: string, path: string, resume: boolean], Record<string, unknown>>(
  "check_acquisition_destination",
  { keys: ["sourceId", "path", "resume"], decode: object },
);
export const startAcquisition = command<[sourceId: string, path: string, resume: boolean, retry: boolean], unknown>("start_acquisition", {
  keys: ["sourceId", "path", "resume", "retry"],
  decode: (v) => v,
});
export const acquisitionStatus = command<[ticket: string], Record<string, unknown>>("acquisition_status", { keys: ["ticket"], decode: object });
export const controlAcquisition = command<[ticket: string, action: string], unknown>("control_acquisition", {
  keys: ["ticket", "action"],
  decode: (v) => v,
});

// Storage health.
export const storageHealthContext = command<[sourceId: string, inventoryRevision?: string | null], Record<string, unknown>>(
  "storage_health_context",
  { keys: ["sourceId", "inventoryRevision"], decode: object, invalid: HEALTH },
);
export const readStorageHealth = command<[sourceId: string, inventoryRevision: string, session: string, request: string], Record<string, unknown>>(
  "read_storage_health",
  { keys: ["sourceId", "inventoryRevision", "session", "request"], decode: object, invalid: HEALTH },
);
export const cancelStorageHealth = command<[request: string], boolean>("cancel_storage_health", { keys: ["request"], decode: bool });

// EXT metadata review.
export const extEvidenceAvailable = probe("ext_evidence_available");
export const extPreviewAvailable = probe("ext_preview_available");
export const extSessionRecoveryAvailable = probe("ext_session_recovery_available");
export const readExtEvidence = command<[sourceId: string, partition: number | null, request: string], ReturnType<typeof decodeExtReview>>(
  "read_ext_evidence",
  { keys: ["sourceId", "partition", "request"], decode: decodeExtReview, invalid: EXT_REPORT },
);
export const cancelExtEvidence = command<[request: string], boolean>("cancel_ext_evidence", { keys: ["request"], decode: bool });
export const discardExtEvidence = command<[reviewId: string], boolean>("discard_ext_evidence", { keys: ["reviewId"], decode: bool });
export const inspectExtPreviewAdmission = command<[sourceId: string, reviewId: string, selection: Record<string, unknown>, request: string], Record<string, unknown>>(
  "inspect_ext_preview_admission",
  { keys: ["sourceId", "reviewId", "selection", "request"], decode: object, invalid: EXT_PREVIEW },
);
export const readExtPreviewRange = command<[sourceId: string, reviewId: string, query: Record<string, unknown>, request: string], Record<string, unknown>>(
  "read_ext_preview_range",
  { keys: ["sourceId", "reviewId", "query", "request"], decode: object, invalid: EXT_PREVIEW },
);
export const saveExtReviewSession = command<[sourceId: string, reviewId: string, evidenceDigest: string, folder: string, request: string], ReturnType<typeof decodeExtReceipt>>(
  "save_ext_review_session",
  { keys: ["sourceId", "reviewId", "evidenceDigest", "folder", "request"], decode: decodeExtReceipt, invalid: EXT_RECEIPT },
);
export const restoreExtReviewSession = command<[sourceId: string, path: string, request: string], ReturnType<typeof decodeExtReview>>(
  "restore_ext_review_session",
  { keys: ["sourceId", "path", "request"], decode: decodeExtReview, invalid: EXT_REPORT },
);
export const recoverExtReviewFile = command<[sourceId: string, reviewId: string, query: Record<string, unknown>, folder: string, request: string], ReturnType<typeof decodeExtReceipt>>(
  "recover_ext_review_file",
  { keys: ["sourceId", "reviewId", "query", "folder", "request"], decode: decodeExtReceipt, invalid: EXT_RECEIPT },
);

// Lost partitions.
export const virtualPartitionAvailable = probe("virtual_partition_available");
export const findLostPartitions = command<[sourceId: string, sector: number, depth: string, start: string, end?: string | null], Record<string, unknown>>(
  "find_lost_partitions",
  { keys: ["sourceId", "sector", "depth", "start", "end"], decode: object },
);
export const selectLostPartition = command<[ticket: string, index: number, acknowledgeConflict: boolean, includeLive: boolean], ReturnType<typeof decodeSource>>(
  "select_lost_partition",
  { keys: ["ticket", "index", "acknowledgeConflict", "includeLive"], decode: decodeSource },
);
export const discardPartitionReport = command<[ticket: string], unknown>("discard_partition_report", { keys: ["ticket"], decode: (v) => v });

// Scanning.
export const startScan = command<
  [sourceId: string, mode: string, formats?: string[], profile?: string, continueSession?: number | null, resumeCoverage?: boolean, usnJournal?: boolean],
  number
>("start_scan", {
  keys: ["sourceId", "mode", "formats", "profile", "continueSession", "resumeCoverage", "usnJournal"],
  decode: num,
  defaults: { formats: [], profile: "balanced", resumeCoverage: false, usnJournal: false },
});
export const getScanState = command<[], ReturnType<typeof decodeScanState>>("get_scan_state", { decode: decodeScanState });
// A page of rows is read into the columns of STORE (staged; the caller
// commits it), never into an object per row.
const listCandidatePage = command<[session: number, start: number, limit?: number], string>("list_candidates", {
  keys: ["session", "start", "limit"],
  decode: text,
  defaults: { limit: 1000 },
  text: true,
});
const listCandidateChanges = command<[session: number, since: number], string>("list_candidate_updates", {
  keys: ["session", "since"],
  decode: text,
  text: true,
});
function readRows<R>(read: () => R): R {
  try {
    return read();
  } catch (error) {
    if (error instanceof DecodeError) throw new Error(CANDIDATES);
    throw error;
  }
}
export const listCandidates = Object.assign(
  async (session: number, start: number, limit?: number, store = new RowStore()) => {
    const reply = await listCandidatePage(session, start, limit);
    return readRows(() => decodeRowPage(reply, store));
  },
  { commandName: "list_candidates" },
);
export const listCandidateUpdates = Object.assign(
  async (session: number, since: number, store = new RowStore()) => {
    const reply = await listCandidateChanges(session, since);
    return readRows(() => decodeRowChanges(reply, store));
  },
  { commandName: "list_candidate_updates" },
);
export const pauseScan = command<[], null>("pause_scan", { decode: nothing });
export const resumeScan = command<[], null>("resume_scan", { decode: nothing });
export const cancelScan = command<[], null>("cancel_scan", { decode: nothing });

// Results.
export const previewCandidate = command<
  [session: number, id: string, binary?: boolean, salvage?: boolean, cacheOnly?: boolean, request?: string | null, publishPhoto?: boolean],
  ReturnType<typeof decodePreviewPayload>
>("preview_candidate", {
  keys: ["session", "id", "binary", "salvage", "cacheOnly", "request", "publishPhoto"],
  decode: decodePreviewPayload,
  defaults: { binary: false, salvage: false, cacheOnly: false, publishPhoto: true },
});
export const thumbnailCandidate = command<
  [session: number, id: string, pixels: number, policy: string, cacheMb: number, request: string, publishPhoto?: boolean],
  ReturnType<typeof decodePreviewPayload> | null
>("thumbnail_candidate", {
  keys: ["session", "id", "pixels", "policy", "cacheMb", "request", "publishPhoto"],
  // No cached thumbnail to give answers null.
  decode: nullable(decodePreviewPayload),
  defaults: { publishPhoto: true },
});
export const cancelThumbnail = command<[session: number, request: string], unknown>("cancel_thumbnail", { keys: ["session", "request"], decode: (v) => v });
export const compareCandidates = command<[session: number, first: string, second: string], Record<string, unknown>>("compare_candidates", {
  keys: ["session", "first", "second"],
  decode: object,
});
export const inspectCandidate = command<[session: number, id: string], Record<string, unknown>>("inspect_candidate", { keys: ["session", "id"], decode: object });
export const reconstructionAvailable = probe("reconstruction_available");
export const reconstructionCandidateAvailable = command<[session: number, id: string], boolean>("reconstruction_candidate_available", {
  keys: ["session", "id"],
  decode: bool,
});
export const startReconstruction = command<[session: number, id: string, request: string], Record<string, unknown>>("start_reconstruction", {
  keys: ["session", "id", "request"],
  decode: object,
});
export const previewReconstruction = command<[session: number, token: string, id: string, request: string], Record<string, unknown>>("preview_reconstruction", {
  keys: ["session", "token", "id", "request"],
  decode: object,
});
export const compareReconstruction = command<[session: number, token: string, left: string, right: string, request: string], Record<string, unknown>>(
  "compare_reconstruction",
  { keys: ["session", "token", "left", "right", "request"], decode: object },
);
export const cancelReconstruction = command<[session: number, request: string], null>("cancel_reconstruction", { keys: ["session", "request"], decode: nothing });
export const discardReconstruction = command<[session: number, token: string], null>("discard_reconstruction", { keys: ["session", "token"], decode: nothing });
export const rawDecoderAvailable = probe("raw_decoder_available");
export const extractPhotoBatch = command<[session: number, ids: string[], force?: boolean], ReturnType<typeof decodePhotoBatch>>("extract_photo_batch", {
  keys: ["session", "ids", "force", "expected"],
  decode: decodePhotoBatch,
  defaults: { force: false },
  fixed: { expected: null },
  invalid: "Invalid photo batch response",
});
export const validateRawFiles = command<[session: number, ids: string[]], ReturnType<typeof decodeRawBatch>>("validate_raw_files", {
  keys: ["session", "ids", "expected"],
  decode: decodeRawBatch,
  fixed: { expected: null },
  invalid: "Invalid RAW batch response",
});

// Recovery.
export const checkDestination = command<[session: number, destination: string], unknown>("check_destination", {
  keys: ["session", "destination"],
  decode: (v) => v,
});
export const recoverFiles = command<
  [
    session: number,
    ids: string[],
    destination: string,
    preserve: boolean,
    allowSameDisk: boolean,
    mode?: string,
    policy?: string,
    request?: string | null,
  ],
  ReturnType<typeof decodeRecoverySummary>
>("recover_files", {
  // The page sends explicit ids: the paged-selection keys are left out.
  keys: ["session", "ids", "destination", "preserve", "allowSameDisk", "mode", "policy", "request", "selectionStamp"],
  decode: decodeRecoverySummary,
  defaults: { mode: "original", policy: "smart" },
  fixed: { selectionStamp: null },
});
export const recoverSalvaged = command<
  [session: number, id: string, destination: string, preserve: boolean, allowSameDisk: boolean, policy?: string],
  string
>("recover_salvaged", {
  keys: ["session", "id", "destination", "preserve", "allowSameDisk", "policy"],
  decode: text,
  defaults: { policy: "smart" },
});

// Sessions and settings.
export const saveSession = command<[folder?: string | null], unknown>("save_session", { keys: ["folder"], decode: (v) => v });
export const sessionCachePath = command<[session: number], string | null>("session_cache_path", { keys: ["session"], decode: nullable(text) });
export const openSessionCacheLocation = command<[session: number], unknown>("open_session_cache_location", { keys: ["session"], decode: (v) => v });
export const cacheSettings = command<[], ReturnType<typeof decodeCacheSettings>>("cache_settings", { decode: decodeCacheSettings });
export const setCacheSettings = command<[folder: string | null, autosave: boolean], ReturnType<typeof decodeCacheSettings>>("set_cache_settings", {
  keys: ["folder", "autosave"],
  decode: decodeCacheSettings,
});
export const listSavedSessions = command<[], ReturnType<typeof decodeSavedSessionRow>[]>("list_saved_sessions", { decode: list(decodeSavedSessionRow) });
export const deleteSavedSession = command<[path: string], unknown>("delete_saved_session", { keys: ["path"], decode: (v) => v });
export const openSession = command<[path: string], ReturnType<typeof decodeScanState>>("open_session", { keys: ["path"], decode: decodeScanState });
export const setCompletionNotifications = command<[enabled: boolean, language?: string | null], null>("set_completion_notifications", {
  keys: ["enabled", "language"],
  decode: nothing,
  defaults: { language: "en" },
});

// The window.
export type ProjectLink = "website" | "download" | "products" | "paypal";
export const openProjectLink = command<[kind: ProjectLink], null>("open_project_link", { keys: ["kind"], decode: nothing });
export const closeWhenIdle = command<[], boolean>("close_when_idle", { decode: bool });

/** Every wrapper, for the checks that each sends exactly its command's keys. */
export const allWrappers = {
  listSources, openDiskImage, openSplitImage, openAcquisitionImage, splitInputAvailable, vhdInputAvailable, vhdxInputAvailable,
  vmdkInputAvailable, ewfInputAvailable, acquisitionAvailable, checkAcquisitionDestination, startAcquisition, acquisitionStatus,
  controlAcquisition, storageHealthContext, readStorageHealth, cancelStorageHealth, extEvidenceAvailable, extPreviewAvailable,
  extSessionRecoveryAvailable, readExtEvidence, cancelExtEvidence, discardExtEvidence, inspectExtPreviewAdmission, readExtPreviewRange,
  saveExtReviewSession, restoreExtReviewSession, recoverExtReviewFile, virtualPartitionAvailable, findLostPartitions, selectLostPartition,
  discardPartitionReport, startScan, getScanState, listCandidates, listCandidateUpdates, pauseScan, resumeScan, cancelScan,
  previewCandidate, thumbnailCandidate, cancelThumbnail, compareCandidates, inspectCandidate, reconstructionAvailable,
  reconstructionCandidateAvailable, startReconstruction, previewReconstruction, compareReconstruction, cancelReconstruction,
  discardReconstruction, rawDecoderAvailable, extractPhotoBatch, validateRawFiles, checkDestination, recoverFiles, recoverSalvaged,
  saveSession, sessionCachePath, openSessionCacheLocation, cacheSettings, setCacheSettings, listSavedSessions, deleteSavedSession,
  openSession, setCompletionNotifications, openProjectLink, closeWhenIdle,
};
