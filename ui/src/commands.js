// The one way the interface calls the program: `invokeCommand`, and a thin
// wrapper per command built on it. A wrapper takes its values in a fixed
// order, sends them under the command's argument keys (an absent optional
// value as null, or the wrapper's default), and decodes the reply strictly:
// a reply of the wrong shape fails like the command, with its fixed text.
import { hasBridge, invoke } from "./bridge";
import { DecodeError, bool, list, nothing, num, object, text, nullable } from "./decode";
import { decodeCacheSettings, decodeCandidatePage, decodeCandidateUpdates, decodeDiskImageReply, decodeExtReceipt, decodeExtReview, decodePhotoBatch, decodePreviewPayload, decodeRawBatch, decodeRecoverySummary, decodeSavedSessionRow, decodeScanState, decodeSource, } from "./records";
export { hasBridge };
let invoker = (name, args) => invoke(name, args);
/** Replaces the bridge (the unit tests' seam). */
export function setInvokerForTests(next) {
    invoker = next ?? ((name, args) => invoke(name, args));
}
export { errorText } from "./errors";
export function invokeCommand(name, args = {}) {
    return invoker(name, args);
}
const GENERIC_INVALID = "Invalid program response";
function command(name, spec) {
    const keys = spec.keys ?? [];
    const call = async (...values) => {
        const args = {};
        let position = 0;
        for (const key of keys) {
            if (spec.fixed && key in spec.fixed) {
                args[key] = spec.fixed[key];
                continue;
            }
            const given = values[position++];
            args[key] = given !== undefined ? given : (spec.defaults?.[key] ?? null);
        }
        const reply = await invoker(name, args);
        try {
            return spec.decode(reply);
        }
        catch (error) {
            if (error instanceof DecodeError)
                throw new Error(spec.invalid ?? GENERIC_INVALID);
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
const probe = (name) => command(name, { decode: bool });
// Sources and images.
export const listSources = command("list_sources", { decode: list(decodeSource) });
export const openDiskImage = command("open_disk_image", {
    keys: ["path"],
    decode: decodeDiskImageReply,
    invalid: DISK_IMAGE,
});
export const openSplitImage = command("open_split_image", { keys: ["path", "count", "expectedSize"], decode: decodeSource });
export const openAcquisitionImage = command("open_acquisition_image", {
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
export const checkAcquisitionDestination = command("check_acquisition_destination", { keys: ["sourceId", "path", "resume"], decode: object });
export const startAcquisition = command("start_acquisition", {
    keys: ["sourceId", "path", "resume", "retry"],
    decode: (v) => v,
});
export const acquisitionStatus = command("acquisition_status", { keys: ["ticket"], decode: object });
export const controlAcquisition = command("control_acquisition", {
    keys: ["ticket", "action"],
    decode: (v) => v,
});
// Storage health.
export const storageHealthContext = command("storage_health_context", { keys: ["sourceId", "inventoryRevision"], decode: object, invalid: HEALTH });
export const readStorageHealth = command("read_storage_health", { keys: ["sourceId", "inventoryRevision", "session", "request"], decode: object, invalid: HEALTH });
export const cancelStorageHealth = command("cancel_storage_health", { keys: ["request"], decode: bool });
// EXT metadata review.
export const extEvidenceAvailable = probe("ext_evidence_available");
export const extPreviewAvailable = probe("ext_preview_available");
export const extSessionRecoveryAvailable = probe("ext_session_recovery_available");
export const readExtEvidence = command("read_ext_evidence", { keys: ["sourceId", "partition", "request"], decode: decodeExtReview, invalid: EXT_REPORT });
export const cancelExtEvidence = command("cancel_ext_evidence", { keys: ["request"], decode: bool });
export const discardExtEvidence = command("discard_ext_evidence", { keys: ["reviewId"], decode: bool });
export const inspectExtPreviewAdmission = command("inspect_ext_preview_admission", { keys: ["sourceId", "reviewId", "selection", "request"], decode: object, invalid: EXT_PREVIEW });
export const readExtPreviewRange = command("read_ext_preview_range", { keys: ["sourceId", "reviewId", "query", "request"], decode: object, invalid: EXT_PREVIEW });
export const saveExtReviewSession = command("save_ext_review_session", { keys: ["sourceId", "reviewId", "evidenceDigest", "folder", "request"], decode: decodeExtReceipt, invalid: EXT_RECEIPT });
export const restoreExtReviewSession = command("restore_ext_review_session", { keys: ["sourceId", "path", "request"], decode: decodeExtReview, invalid: EXT_REPORT });
export const recoverExtReviewFile = command("recover_ext_review_file", { keys: ["sourceId", "reviewId", "query", "folder", "request"], decode: decodeExtReceipt, invalid: EXT_RECEIPT });
// Lost partitions.
export const virtualPartitionAvailable = probe("virtual_partition_available");
export const findLostPartitions = command("find_lost_partitions", { keys: ["sourceId", "sector", "depth", "start", "end"], decode: object });
export const selectLostPartition = command("select_lost_partition", { keys: ["ticket", "index", "acknowledgeConflict", "includeLive"], decode: decodeSource });
export const discardPartitionReport = command("discard_partition_report", { keys: ["ticket"], decode: (v) => v });
// Scanning.
export const startScan = command("start_scan", {
    keys: ["sourceId", "mode", "formats", "profile", "continueSession", "resumeCoverage", "usnJournal"],
    decode: num,
    defaults: { formats: [], profile: "balanced", resumeCoverage: false, usnJournal: false },
});
export const getScanState = command("get_scan_state", { decode: decodeScanState });
export const listCandidates = command("list_candidates", {
    keys: ["session", "start", "limit"],
    decode: decodeCandidatePage,
    defaults: { limit: 1000 },
    invalid: CANDIDATES,
});
export const listCandidateUpdates = command("list_candidate_updates", {
    keys: ["session", "since"],
    decode: decodeCandidateUpdates,
    invalid: CANDIDATES,
});
export const pauseScan = command("pause_scan", { decode: nothing });
export const resumeScan = command("resume_scan", { decode: nothing });
export const cancelScan = command("cancel_scan", { decode: nothing });
// Results.
export const previewCandidate = command("preview_candidate", {
    keys: ["session", "id", "binary", "salvage", "cacheOnly", "request", "publishPhoto"],
    decode: decodePreviewPayload,
    defaults: { binary: false, salvage: false, cacheOnly: false, publishPhoto: true },
});
export const thumbnailCandidate = command("thumbnail_candidate", {
    keys: ["session", "id", "pixels", "policy", "cacheMb", "request", "publishPhoto"],
    // No cached thumbnail to give answers null.
    decode: nullable(decodePreviewPayload),
    defaults: { publishPhoto: true },
});
export const cancelThumbnail = command("cancel_thumbnail", { keys: ["session", "request"], decode: (v) => v });
export const compareCandidates = command("compare_candidates", {
    keys: ["session", "first", "second"],
    decode: object,
});
export const inspectCandidate = command("inspect_candidate", { keys: ["session", "id"], decode: object });
export const reconstructionAvailable = probe("reconstruction_available");
export const reconstructionCandidateAvailable = command("reconstruction_candidate_available", {
    keys: ["session", "id"],
    decode: bool,
});
export const startReconstruction = command("start_reconstruction", {
    keys: ["session", "id", "request"],
    decode: object,
});
export const previewReconstruction = command("preview_reconstruction", {
    keys: ["session", "token", "id", "request"],
    decode: object,
});
export const compareReconstruction = command("compare_reconstruction", { keys: ["session", "token", "left", "right", "request"], decode: object });
export const cancelReconstruction = command("cancel_reconstruction", { keys: ["session", "request"], decode: nothing });
export const discardReconstruction = command("discard_reconstruction", { keys: ["session", "token"], decode: nothing });
export const rawDecoderAvailable = probe("raw_decoder_available");
export const extractPhotoBatch = command("extract_photo_batch", {
    keys: ["session", "ids", "force", "expected"],
    decode: decodePhotoBatch,
    defaults: { force: false },
    fixed: { expected: null },
    invalid: "Invalid photo batch response",
});
export const validateRawFiles = command("validate_raw_files", {
    keys: ["session", "ids", "expected"],
    decode: decodeRawBatch,
    fixed: { expected: null },
    invalid: "Invalid RAW batch response",
});
// Recovery.
export const checkDestination = command("check_destination", {
    keys: ["session", "destination"],
    decode: (v) => v,
});
export const recoverFiles = command("recover_files", {
    keys: ["session", "ids", "destination", "preserve", "allowSameDisk", "mode", "policy", "request", "selectionStamp", "selectionToken", "selectionCount"],
    decode: decodeRecoverySummary,
    defaults: { mode: "original", policy: "smart" },
    fixed: { selectionStamp: null },
});
export const recoverSalvaged = command("recover_salvaged", {
    keys: ["session", "id", "destination", "preserve", "allowSameDisk", "policy"],
    decode: text,
    defaults: { policy: "smart" },
});
// Sessions and settings.
export const saveSession = command("save_session", { keys: ["folder"], decode: (v) => v });
export const sessionCachePath = command("session_cache_path", { keys: ["session"], decode: nullable(text) });
export const openSessionCacheLocation = command("open_session_cache_location", { keys: ["session"], decode: (v) => v });
export const cacheSettings = command("cache_settings", { decode: decodeCacheSettings });
export const setCacheSettings = command("set_cache_settings", {
    keys: ["folder", "autosave"],
    decode: decodeCacheSettings,
});
export const listSavedSessions = command("list_saved_sessions", { decode: list(decodeSavedSessionRow) });
export const deleteSavedSession = command("delete_saved_session", { keys: ["path"], decode: (v) => v });
export const openSession = command("open_session", { keys: ["path"], decode: decodeScanState });
export const setCompletionNotifications = command("set_completion_notifications", {
    keys: ["enabled", "language"],
    decode: nothing,
    defaults: { language: "en" },
});
export const openProjectLink = command("open_project_link", { keys: ["kind"], decode: nothing });
export const closeWhenIdle = command("close_when_idle", { decode: bool });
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
