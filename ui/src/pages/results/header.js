const stateLabels = {
    idle: "Ready",
    scanning: "Scanning",
    paused: "Paused",
    cancelling: "Stopping",
    completed: "Completed",
    cancelled: "Stopped",
    failed: "Failed",
    partial: "Incomplete",
    limited: "Limit reached",
};
export const isScanActive = (state) => state === "scanning" || state === "paused" || state === "cancelling";
export function stateLabel(state) {
    return stateLabels[state] ?? state;
}
const recoveryKinds = new Set(["recover", "embedded", "salvage"]);
export function badge(scan, operation) {
    if (scan.recovering || (operation !== null && recoveryKinds.has(operation)))
        return { tone: "busy", label: "Recovering" };
    const s = scan.state;
    if (s === "scanning" || s === "cancelling")
        return { tone: "busy", label: stateLabel(s) };
    if (s === "completed")
        return { tone: "success", label: "Completed" };
    if (s === "failed")
        return { tone: "danger", label: "Failed" };
    if (s === "paused" || s === "cancelled" || s === "partial" || s === "limited")
        return { tone: "warning", label: stateLabel(s) };
    return { tone: "neutral", label: stateLabel(s) };
}
const modeLabels = {
    quick: "Quick · Fast metadata",
    "quick-check": "Quick · Metadata check",
    standard: "Deep · Standard",
    smart: "Deep · Smart",
    deep: "Deep Scan",
    "very-deep": "Deep · Very deep",
};
export function modeLabel(operation, mode) {
    if (operation === "folder-focus")
        return "Focused folder scan";
    if (operation === "targeted")
        return "Targeted Deep Scan";
    return modeLabels[mode] ?? mode;
}
const phaseLabels = {
    search: "Signature search",
    validate: "Validation",
    metadata: "Metadata",
    opening: "Opening source",
};
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export function progressView(scan, recoveryRuns) {
    const caption = recoveryRuns ? "Recovering" : scan.state === "cancelling" ? "Stopping" : (phaseLabels[scan.phase] ?? scan.phase);
    if (recoveryRuns) {
        const rp = scan.recovery_progress;
        if (rp) {
            const p = rp.total === 0 ? 0 : clamp(Math.floor((100 * rp.processed) / rp.total), 0, 100);
            return { caption, percent: p, counts: `${rp.processed}/${rp.total}`, suffix: null, indeterminate: false };
        }
        return { caption, percent: null, counts: null, suffix: null, indeterminate: true };
    }
    if (typeof scan.progress === "number" && Number.isFinite(scan.progress)) {
        const p = clamp(Math.round(scan.progress * 100), 0, 100);
        const suffix = scan.phase === "search" || scan.phase === "validate" ? "% of search plan" : "% of phase";
        return { caption, percent: p, counts: null, suffix, indeterminate: false };
    }
    return { caption, percent: null, counts: null, suffix: null, indeterminate: scan.state === "scanning" };
}
export function cacheDescriptor(scan) {
    const st = scan.cache_state;
    const journal = scan.usn_journal === true;
    const reconnectable = scan.usn_reconnectable === true;
    const savedLike = st === "saved" || st === "restored";
    let identityWarning = null;
    if (st === "metadata_only" && journal && !reconnectable)
        identityWarning = "USN historical archive; start a fresh scan to access content";
    else if (scan.source_blocked || st === "metadata_only")
        identityWarning = "Source unavailable";
    else if (savedLike && scan.cache_identity === "unavailable")
        identityWarning = "Source identity unavailable";
    else if (savedLike && scan.cache_identity === "interior_samples")
        identityWarning = "Last source region unavailable";
    let label;
    let tone;
    let savedFile;
    if (scan.cache_busy) {
        label = scan.source_verifying ? "Verifying source" : "Saving cache";
        tone = "busy";
        savedFile = false;
    }
    else if (savedLike) {
        if (reconnectable)
            label = st === "saved" ? "USN reconnect cache saved" : "USN source reverified";
        else if (st === "saved")
            label = journal ? "USN archive saved" : "Cache saved";
        else
            label = "Cache restored";
        tone = identityWarning !== null && identityWarning !== "Last source region unavailable" ? "warning" : "success";
        savedFile = true;
    }
    else if (st === "metadata_only") {
        label = "Metadata only";
        tone = "warning";
        savedFile = true;
    }
    else if (st === "disabled") {
        label = "Auto-save off";
        tone = "neutral";
        savedFile = false;
    }
    else if (st === "failed") {
        label = "Cache warning";
        tone = "warning";
        savedFile = false;
    }
    else {
        label = "Not saved";
        tone = "neutral";
        savedFile = false;
    }
    const statusTitle = (st === "failed" || st === "metadata_only") && scan.cache_status !== "" ? scan.cache_status : null;
    return { identityWarning, label, tone, savedFile, statusTitle };
}
export function alertLine(scan, cache) {
    const identity = cache.identityWarning !== null && cache.identityWarning !== "Last source region unavailable" ? cache.identityWarning : null;
    const troubled = scan.state === "partial" || scan.state === "limited" || scan.state === "failed";
    const readErrors = scan.errors > 0 || isPositiveDecimal(scan.unreadable);
    const showMessage = (isScanActive(scan.state) || troubled) && scan.message !== "";
    const shown = identity !== null || troubled || readErrors || showMessage;
    return {
        shown,
        attention: identity !== null || troubled || readErrors,
        alert: identity,
        message: identity === null && showMessage ? scan.message : null,
        readErrors,
        showMessage,
    };
}
export function isPositiveDecimal(text) {
    return /^[0-9]+$/.test(text) && BigInt(text) > 0n;
}
export const backingNotes = {
    split_backing: "Recorded Split RAW backing identity",
    vhd_backing: "Recorded VHD backing identity",
    vhdx_backing: "Recorded VHDX backing identity",
    vmdk_backing: "Recorded VMDK backing identity",
    ewf_backing: "Recorded E01 backing identity",
    virtual_backing: "Recorded virtual partition identity",
};
/** Bytes read per request as an exact integer text, or null without requests. */
export function averageRead(bytesRead, requests) {
    if (requests <= 0 || !/^[0-9]+$/.test(bytesRead))
        return null;
    return BigInt(bytesRead) / BigInt(Math.floor(requests));
}
export function clampPaneWidth(pane, width) {
    const [lo, hi] = pane === "folders" ? [200, 600] : [220, 900];
    return clamp(Math.round(width), lo, hi);
}
/** The signed change of a pane's width for a horizontal movement dx. */
export function paneDelta(pane, dx, rtl) {
    const towardsEnd = rtl ? -dx : dx;
    return pane === "folders" ? towardsEnd : -towardsEnd;
}
