export function isRunningState(state) {
    return state === "scanning" || state === "paused" || state === "cancelling";
}
export function deriveLocks(i) {
    const scanRunning = isRunningState(i.scan.state);
    const settingsLocked = scanRunning || i.loading || i.openingSession || i.lockingToolOpen;
    const operationBusy = scanRunning ||
        i.scan.recovering ||
        i.scan.cache_busy ||
        i.loading ||
        i.openingSession ||
        i.resultsOperation ||
        i.deletingSessions ||
        i.extRequest ||
        i.healthRequest;
    const interactionBlocked = operationBusy || i.cacheChange || i.lockingToolOpen;
    const blockedBesidesResults = i.resultsOperation ? deriveLocks({ ...i, resultsOperation: false }).interactionBlocked : interactionBlocked;
    return { scanRunning, settingsLocked, operationBusy, interactionBlocked, blockedBesidesResults };
}
/** Whether a tool dialog may open for a source. */
export function toolAdmitted(tool, source, c) {
    if (!source || c.interactionBlocked || c.refreshing)
        return false;
    switch (tool) {
        case "health":
            return c.inShell;
        case "ext":
            return c.extEvidence && source.image && /^image-\d{1,20}$/.test(source.id);
        case "lost":
            return c.virtualPartition && source.image && /^image-\d+$/.test(source.id);
        case "imaging":
            return c.acquisition && source.filesystem !== "Access restricted" && (!source.image || /^image-\d+$/.test(source.id));
    }
}
