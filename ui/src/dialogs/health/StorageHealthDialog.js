import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// "Storage health": the scan's read evidence for the disk behind a source
// and one health report read from the device on request. Nothing is shown
// before it passes the checks, and both expire after five minutes.
import { useEffect, useMemo, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Activity, Loader2, X } from "lucide-react";
import * as cmd from "../../commands";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { errorText } from "../../errors";
import { displayPath, formatBytes, formatDateTime, translate, translateBackendMessage } from "../../i18n/translate";
import { checkContext, checkReply, hasWarningSign, healthCaution, isPhysicalRow, readErrorRisk, } from "./checks";
import { formatCounter, ReportView } from "./ReportView";
import "../tools.css";
import "./health.css";
export const EVIDENCE_MS = 300_000;
export const SOURCE_CHANGED = "Storage health source changed; refresh sources and reopen review";
export const WAIT = "Wait for the current operation to finish";
export const NOT_ENABLED = "Storage health live queries are not enabled in this build";
export const CANCELLED = "Storage health request cancelled";
const READ_TOOLTIP = "Explicit read-only query. A device may wake up. No background polling or self-test.";
const clock = () => performance.now();
function timed(context, start) {
    return { context, deadline: context.risk.age_ms === null ? 0 : start + EVIDENCE_MS - context.risk.age_ms };
}
/** Physical disks of the same listing, the opened one first when it is one. */
export function choosableDisks(opened, sources) {
    const rows = sources.filter((s) => isPhysicalRow(s) && s.healthRevision !== undefined && (opened.healthRevision === undefined || s.healthRevision === opened.healthRevision));
    if (isPhysicalRow(opened) && !rows.some((r) => r.id === opened.id))
        rows.push(opened);
    const seen = new Set();
    return rows.filter((r) => (seen.has(r.id) ? false : (seen.add(r.id), true)));
}
/** The evidence as shown at `tick`: observed evidence past its deadline reads as expired. */
export function shownEvidence(t, tick) {
    const e = t.context.risk;
    if (e.status === "Observed" && tick >= t.deadline) {
        return { status: "Stale", risk: "Unknown", observed_at_ms: null, age_ms: null, read_requests: null, read_errors: null, unreadable_bytes: null };
    }
    return e;
}
const riskTexts = { Unknown: "Unknown", NoReadErrorsObserved: "No read errors observed", ReadErrorsObserved: "Read errors observed" };
export function StorageHealthDialog({ source, session, sources, shell, stopRef, onClose, }) {
    const [opened, setOpened] = useState(null);
    const [chosen, setChosen] = useState("");
    const [chosenCtx, setChosenCtx] = useState(null);
    const [reply, setReply] = useState(null);
    const [accepted, setAccepted] = useState(false);
    const [error, setError] = useState("");
    const [loadingFirst, setLoadingFirst] = useState(true);
    const [loadingChosen, setLoadingChosen] = useState(false);
    const [reading, setReading] = useState(false);
    const [stopping, setStopping] = useState(false);
    const [reportDeadline, setReportDeadline] = useState(0);
    const [tick, setTick] = useState(clock);
    const open = useRef(true);
    const generation = useRef(0);
    const inFlight = useRef(null);
    const shellRef = useRef(shell);
    shellRef.current = shell;
    const disks = useMemo(() => choosableDisks(source, sources), [source, sources]);
    const recorded = String(session);
    // The Context action: a context for a row of the current listing.
    const askContext = async (row) => {
        const list = shellRef.current.sources();
        const same = (s, r) => s.id === r.id && s.healthRevision === r.healthRevision;
        const current = list.find((s) => same(s, row));
        if (!list.some((s) => same(s, source)) || !current || shellRef.current.session() !== session || !(same(row, source) || isPhysicalRow(row))) {
            throw new Error(SOURCE_CHANGED);
        }
        const answer = await cmd.storageHealthContext(row.id, row.healthRevision ?? null);
        return checkContext(answer, row, recorded);
    };
    // The Query action: one device read for a disk's context.
    const query = async (context, request) => {
        const s = shellRef.current;
        if (!open.current || inFlight.current !== null || s.busy())
            throw new Error(WAIT);
        const row = s.sources().find((r) => isPhysicalRow(r) && r.id === context.source_id && r.healthRevision === context.inventory_revision);
        if (!row || s.session() !== session)
            throw new Error(SOURCE_CHANGED);
        checkContext(context, row, recorded);
        if (!context.query_allowed)
            throw new Error(NOT_ENABLED);
        const mark = { request, stopped: false };
        inFlight.current = mark;
        s.setWorking(true);
        try {
            const answer = await cmd.readStorageHealth(row.id, context.inventory_revision, context.session, request);
            if (mark.stopped || inFlight.current !== mark)
                throw new Error(CANCELLED);
            return checkReply(answer, context, row, request);
        }
        finally {
            if (inFlight.current === mark)
                inFlight.current = null;
            s.setWorking(false);
        }
    };
    const stop = () => {
        const mark = inFlight.current;
        if (!mark)
            return false;
        if (!mark.stopped) {
            mark.stopped = true;
            setStopping(true);
            cmd.cancelStorageHealth(mark.request).catch((e) => shellRef.current.notify(errorText(e)));
        }
        return true;
    };
    stopRef.current = stop;
    useEffect(() => {
        open.current = true;
        return () => {
            open.current = false;
            generation.current += 1;
            stopRef.current = null;
        };
    }, []);
    const loadChosen = (row, openedSession) => {
        const mine = ++generation.current;
        setLoadingChosen(true);
        const start = clock();
        askContext(row)
            .then((answer) => {
            if (mine !== generation.current)
                return;
            setChosenCtx(timed(checkContext(answer, row, openedSession), start));
        })
            .catch((e) => mine === generation.current && setError(errorText(e)))
            .finally(() => {
            if (mine !== generation.current)
                return;
            setLoadingChosen(false);
            setTick(clock());
        });
    };
    // The opened source's context, and the disk chosen from it.
    useEffect(() => {
        const mine = generation.current;
        const start = clock();
        askContext(source)
            .then((answer) => {
            if (!open.current || mine !== generation.current)
                return;
            const context = checkContext(answer, source);
            setOpened(timed(context, start));
            const initial = isPhysicalRow(source) ? source.id : context.mapped_disk_source_id;
            const row = disks.find((d) => d.id === initial && d.healthRevision === context.inventory_revision);
            if (!row)
                return;
            setChosen(row.id);
            if (row.id !== source.id)
                loadChosen(row, context.session);
        })
            .catch((e) => open.current && mine === generation.current && setError(errorText(e)))
            .finally(() => {
            if (!open.current)
                return;
            setLoadingFirst(false);
            setTick(clock());
        });
    }, []);
    // One timer, aimed just past the earliest deadline still ahead; a page
    // that comes back into view renews the tick at once.
    useEffect(() => {
        const renew = () => setTick(clock());
        document.addEventListener("visibilitychange", renew);
        const deadlines = [opened, chosenCtx].flatMap((t) => (t && t.context.risk.status === "Observed" ? [t.deadline] : []));
        if (reply)
            deadlines.push(reportDeadline);
        const ahead = deadlines.filter((d) => d > tick);
        let timer;
        if (ahead.length > 0)
            timer = window.setTimeout(renew, Math.max(1, Math.min(...ahead) - clock() + 1));
        return () => {
            document.removeEventListener("visibilitychange", renew);
            if (timer !== undefined)
                window.clearTimeout(timer);
        };
    }, [opened, chosenCtx, reply, reportDeadline, tick]);
    const loading = loadingFirst || loadingChosen;
    const mapped = opened?.context.mapped_disk_source_id ?? null;
    const showOpened = chosen === "" || chosen === source.id || chosen === mapped;
    const chosenRow = disks.find((d) => d.id === chosen) ?? null;
    const buttonCtx = chosen === source.id ? (opened?.context ?? null) : chosenCtx && chosenCtx.context.source_id === chosen ? chosenCtx.context : null;
    const evidenceOf = showOpened ? opened : chosenCtx && chosenCtx.context.source_id === chosen ? chosenCtx : null;
    const evidence = evidenceOf ? shownEvidence(evidenceOf, tick) : null;
    const shown = reply && tick < reportDeadline && reply.disk === chosen ? reply.reply : null;
    const report = shown?.report ?? null;
    const hdd = typeof chosenRow?.mediaType === "string" && chosenRow.mediaType.toUpperCase() === "HDD";
    let status;
    if (loading)
        status = "Loading…";
    else if (chosen === "")
        status = "Choose a disk";
    else if (!buttonCtx)
        status = "Health data unavailable";
    else if (!buttonCtx.live_enabled)
        status = "Unavailable";
    else if (!buttonCtx.registration_available)
        status = "Device identity unavailable";
    else if (reading)
        status = "Reading device health…";
    else if (reply)
        status = "Expired";
    else
        status = "Not read";
    const risk = evidence ? readErrorRisk(evidence) : "Unknown";
    const advise = healthCaution(risk, report) === "MinimizeReadsConsiderImaging" || report?.assessment === "WarningReported" || hasWarningSign(report);
    const canRead = !loading && !reading && buttonCtx?.query_allowed === true;
    const read = () => {
        if (!canRead || !buttonCtx)
            return;
        const disk = chosen;
        const toOpened = disk === source.id;
        setError("");
        setReply(null);
        setReading(true);
        const request = crypto.randomUUID();
        const start = clock();
        query(buttonCtx, request)
            .then((answer) => {
            if (!open.current)
                return;
            const row = disks.find((d) => d.id === disk);
            const checked = row ? checkReply(answer, buttonCtx, row, request) : answer;
            if (toOpened)
                setOpened(timed(checked.context, start));
            else
                setChosenCtx(timed(checked.context, start));
            setReply({ reply: checked, disk });
            setAccepted(true);
            setReportDeadline(start + EVIDENCE_MS);
        })
            .catch((e) => open.current && setError(errorText(e)))
            .finally(() => {
            if (!open.current)
                return;
            setReading(false);
            setStopping(false);
            setTick(clock());
        });
    };
    const choose = (id) => {
        if (loading || reading || id === chosen)
            return;
        const row = disks.find((d) => d.id === id);
        if (!row)
            return;
        setChosen(id);
        setChosenCtx(null);
        setReply(null);
        setReportDeadline(0);
        setError("");
        if (id !== source.id)
            loadChosen(row, opened?.context.session ?? recorded);
    };
    const close = () => {
        if (reading || inFlight.current !== null)
            return;
        onClose();
    };
    const heading = translate("Storage health");
    const name = displayPath(source.name);
    const caption = displayPath(showOpened ? source.name : (chosenRow?.name ?? ""));
    const waitText = stopping ? "Waiting for device query to stop…" : loading ? "Loading…" : "Reading device health…";
    const errorsSeen = risk === "ReadErrorsObserved";
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: !reading, isKeyboardDismissDisabled: reading, shouldCloseOnInteractOutside: (el) => !el.closest(".kld-titlebar"), onOpenChange: (o) => !o && close(), className: "kld-backdrop storage-health-modal", children: _jsx(Modal, { className: "kld-dialog-panel kld-tool-panel", "data-tool": "health", children: _jsxs(Dialog, { "aria-label": heading, className: "kld-dialog", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsxs(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: [_jsx(Activity, { size: 18, "aria-hidden": "true" }), heading] }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close"), title: translate("Close"), disabled: reading, onClick: close, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsxs("div", { className: "kld-dialog-body kld-tool-body", children: [showOpened ? (_jsxs("p", { className: "kld-tool-source", children: [_jsx("span", { className: "kld-clip", dir: "auto", title: name, children: name }), _jsx("span", { className: "kld-num", children: formatBytes(source.total) })] })) : null, _jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("Physical disk") }), _jsx(DropdownSelect, { accessibleName: translate("Physical disk"), options: [
                                            ...(chosen === "" ? [{ value: "", text: translate("Choose a disk"), disabled: true }] : []),
                                            ...disks.map((d) => ({ value: d.id, text: displayPath(d.name) })),
                                        ], value: chosen, disabled: loading || reading || disks.length === 0, onChange: choose })] }), _jsxs("section", { className: "kld-health-section", "aria-label": translate("Device health (SMART)"), children: [_jsxs("div", { className: "kld-tool-row", children: [_jsx("h3", { children: translate("Device health (SMART)") }), reading ? (_jsx("button", { type: "button", className: "kld-button", disabled: stopping, onClick: stop, children: translate(stopping ? "Stopping…" : "Stop") })) : (_jsx("button", { type: "button", className: "kld-button is-primary", disabled: !canRead, title: translate(READ_TOOLTIP), onClick: read, children: translate(accepted ? "Refresh SMART" : "Read SMART") }))] }), loading || reading ? (_jsxs("p", { className: "kld-note", role: "status", children: [_jsx(Loader2, { size: 14, className: "kld-spin", "aria-hidden": "true" }), translate(waitText)] })) : null, _jsx(ReportView, { report: report, observedAt: shown?.observed_at_ms ?? null, status: translate(status), hdd: hdd, row: chosenRow })] }), evidence ? (_jsxs("section", { className: "kld-health-section", "aria-label": translate("Scan read evidence"), children: [_jsx("h3", { children: translate("Scan read evidence") }), _jsxs("p", { className: "kld-tool-row", children: [_jsx("span", { className: `kld-chip${errorsSeen ? " is-warning" : ""}`, children: translate(evidence.status === "Stale" ? "Expired" : evidence.status === "Unavailable" ? "No scan data" : riskTexts[evidence.risk]) }), _jsx("span", { className: "kld-clip", dir: "auto", title: caption, children: caption })] }), _jsxs("dl", { className: "kld-health-grid", children: [_jsxs("div", { className: "kld-fact", children: [_jsx("dt", { children: translate("Read requests") }), _jsx("dd", { children: formatCounter(evidence.read_requests) })] }), _jsxs("div", { className: `kld-fact${errorsSeen ? " is-warning" : ""}`, children: [_jsx("dt", { children: translate("Read errors") }), _jsx("dd", { children: formatCounter(evidence.read_errors) })] }), _jsxs("div", { className: "kld-fact", children: [_jsx("dt", { children: translate("Unreadable bytes") }), _jsx("dd", { children: formatBytes(evidence.unreadable_bytes) })] })] }), evidence.status === "Observed" && evidence.observed_at_ms !== null ? (_jsx("p", { children: translate("Observed at {time}", { time: formatDateTime(new Date(Number(evidence.observed_at_ms)).toISOString()) }) })) : null] })) : null, advise ? (_jsx("p", { className: "kld-alert is-warning", role: "alert", children: translate("Limit repeated reads. Consider imaging to another physical disk.") })) : null, error !== "" ? (_jsx("p", { className: "kld-alert", role: "alert", children: translateBackendMessage(error) })) : null, _jsx("div", { className: "kld-dialog-actions", children: _jsx("button", { type: "button", className: "kld-button", disabled: reading, onClick: close, children: translate("Close") }) })] })] }) }) }));
}
