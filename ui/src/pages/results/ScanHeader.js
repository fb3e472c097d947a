import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// The header of the Results page: badge, source and mode, commands, tiles,
// status and cache, live progress, alert line and the details popover.
import { useEffect, useRef, useState } from "react";
import { Activity, AlertTriangle, Check, ChevronDown, Database, HardDrive, Info, Loader2, Save, X } from "lucide-react";
import * as cmd from "../../commands";
import { displayPath, formatBytes, formatClock, formatCount, translate, translateBackendMessage } from "../../i18n/translate";
import { alertLine, averageRead, backingNotes, badge, cacheDescriptor, isScanActive, modeLabel, progressView } from "./header";
function Tile({ label, value, hint, icon }) {
    const cls = label === "Scanned" || label === "Read" || label === "Loaded size" ? "metric-volume" : label === "Read speed" ? "metric-speed" : "metric-standard";
    const title = `${translate(label)}: ${value}${hint ? ` · ${translate(hint)}` : ""}`;
    return (_jsxs("div", { className: `kld-metric ${cls}`, title: title, children: [icon, _jsx("span", { className: "kld-metric-value", children: value }), _jsx("span", { className: "kld-metric-label", children: translate(label) })] }));
}
export function ScanHeader(p) {
    const { scan } = p;
    const active = isScanActive(scan.state);
    const b = badge(scan, p.operation);
    const cache = cacheDescriptor(scan);
    const alert = alertLine(scan, cache);
    const recoveryRuns = scan.recovering || p.operation === "recover" || p.operation === "embedded" || p.operation === "salvage";
    const prog = progressView(scan, recoveryRuns);
    const [details, setDetails] = useState(false);
    const [menu, setMenu] = useState(false);
    const [cachePath, setCachePath] = useState(null);
    const [copied, setCopied] = useState(false);
    const popRef = useRef(null);
    const toggleRef = useRef(null);
    const cacheRef = useRef(null);
    const saveRef = useRef(null);
    const optionsRef = useRef(null);
    const sourceName = p.source?.name ?? null;
    const ml = translate(modeLabel(scan.operation, p.mode));
    const journal = scan.usn_journal === true;
    const saveDisabled = p.pageBusy || p.previewLoading || p.loaded === 0;
    const actionDisabled = p.pageBusy || p.previewLoading;
    const saving = p.operation === "save-session" || p.operation === "save-as";
    useEffect(() => {
        if (!details)
            return;
        const onKey = (e) => {
            if (e.key === "Escape") {
                e.stopImmediatePropagation();
                setDetails(false);
                toggleRef.current?.focus();
            }
        };
        const onDown = (e) => {
            const t = e.target;
            if (popRef.current?.contains(t) || toggleRef.current?.contains(t) || cacheRef.current?.contains(t))
                return;
            setDetails(false);
        };
        window.addEventListener("keydown", onKey, true);
        document.addEventListener("pointerdown", onDown, true);
        return () => {
            window.removeEventListener("keydown", onKey, true);
            document.removeEventListener("pointerdown", onDown, true);
        };
    }, [details]);
    useEffect(() => {
        setCachePath(null);
        setCopied(false);
        if (!details || !cache.savedFile || !p.inShell)
            return;
        let live = true;
        cmd.sessionCachePath(scan.session).then((path) => live && setCachePath(path), () => undefined);
        return () => {
            live = false;
        };
    }, [details, cache.savedFile, p.inShell, scan.session, scan.cache_status]);
    useEffect(() => {
        if (saveDisabled)
            setMenu(false);
    }, [saveDisabled]);
    useEffect(() => {
        if (!menu)
            return;
        const onDown = (e) => {
            if (!saveRef.current?.contains(e.target))
                setMenu(false);
        };
        document.addEventListener("pointerdown", onDown, true);
        return () => document.removeEventListener("pointerdown", onDown, true);
    }, [menu]);
    const tiles = [_jsx(Tile, { label: "Found", value: formatCount(scan.found), icon: _jsx(Database, { size: 14, "aria-hidden": "true" }) }, "found")];
    if (active) {
        tiles.push(_jsx(Tile, { label: "Read speed", value: scan.state === "scanning" ? `${formatBytes(scan.read_rate)}/s` : "—", hint: "Recent engine read throughput", icon: _jsx(Activity, { size: 14, "aria-hidden": "true" }) }, "speed"));
        if (scan.phase === "search" && /^[0-9]+$/.test(scan.total) && BigInt(scan.total) > 0n)
            tiles.push(_jsx(Tile, { label: "Scanned", value: `${formatBytes(scan.scanned)} / ${formatBytes(scan.total)}`, icon: _jsx(HardDrive, { size: 14, "aria-hidden": "true" }) }, "scanned"));
        else
            tiles.push(_jsx(Tile, { label: "Read", value: formatBytes(scan.bytes_read), icon: _jsx(HardDrive, { size: 14, "aria-hidden": "true" }) }, "read"));
    }
    else
        tiles.push(_jsx(Tile, { label: "Loaded size", value: formatBytes(p.loadedBytes), icon: _jsx(HardDrive, { size: 14, "aria-hidden": "true" }) }, "loaded"));
    tiles.push(_jsx(Tile, { label: "Elapsed", value: formatClock(scan.elapsed), icon: _jsx(Activity, { size: 14, "aria-hidden": "true" }) }, "elapsed"));
    const cacheIcon = cache.tone === "busy" ? _jsx(Loader2, { size: 14, className: "kld-spin", "aria-hidden": "true" }) : cache.tone === "warning" ? _jsx(AlertTriangle, { size: 14, "aria-hidden": "true" }) : cache.tone === "success" ? _jsx(Check, { size: 14, "aria-hidden": "true" }) : _jsx(Database, { size: 14, "aria-hidden": "true" });
    const cacheTitle = cache.statusTitle !== null ? translateBackendMessage(cache.statusTitle) : translate(cache.label);
    let progressValue = "";
    if (prog.counts !== null)
        progressValue = `${prog.counts} · ${prog.percent}%`;
    else if (prog.percent !== null && prog.suffix !== null)
        progressValue = `${prog.percent}${translate(prog.suffix)}`;
    const alertText = [
        ...(alert.alert !== null ? [translate(alert.alert)] : alert.message !== null ? [translateBackendMessage(alert.message)] : []),
        ...(alert.readErrors ? [`${formatCount(scan.errors)} ${translate("read errors ·")} ${formatBytes(scan.unreadable)} ${translate("unreadable")}`] : []),
    ].join(" · ");
    const avg = averageRead(scan.bytes_read, scan.read_requests);
    const copy = async () => {
        if (cachePath === null)
            return;
        try {
            await navigator.clipboard.writeText(displayPath(cachePath));
            setCopied(true);
        }
        catch {
            const field = popRef.current?.querySelector("input[data-cache-path]");
            field?.focus();
            field?.select();
        }
    };
    return (_jsxs("section", { className: "kld-scan-header", "aria-label": translate("Scan session"), children: [_jsxs("div", { className: "kld-header-title", children: [_jsx("h1", { children: translate("Results") }), _jsx("span", { className: `session-state state-${b.tone}`, children: translate(b.label) }), _jsxs("span", { className: "kld-header-source", title: `${sourceName ?? translate("Source")} · ${ml}`, children: [_jsx(HardDrive, { size: 14, "aria-hidden": "true" }), _jsx("span", { children: sourceName ?? translate("Source") }), _jsx("span", { className: "kld-mode-label", children: ml })] }), _jsxs("div", { className: "kld-header-commands", children: [active ? (_jsxs(_Fragment, { children: [_jsx("button", { type: "button", className: "kld-button", disabled: scan.state === "cancelling", onClick: () => void p.control(scan.state === "paused" ? "resume_scan" : "pause_scan"), children: translate(scan.state === "paused" ? "Resume" : "Pause") }), _jsx("button", { type: "button", className: "kld-button", disabled: scan.state === "cancelling", onClick: () => void p.control("cancel_scan"), children: translate("Stop") })] })) : scan.source_verifying === true ? (_jsx("button", { type: "button", className: "kld-button", onClick: () => void p.control("cancel_scan"), children: translate("Stop") })) : (_jsxs(_Fragment, { children: [p.loaded > 0 && !journal ? (_jsx("button", { type: "button", className: "kld-button", disabled: actionDisabled, title: translate(p.mode === "quick" || p.mode === "quick-check" ? "Continue as Deep Scan" : "Extend / restart Deep"), onClick: () => p.run("continue", async () => p.continueDeep()), children: translate(p.mode === "quick" || p.mode === "quick-check" ? "Deep scan" : "Extend scan") })) : null, !journal && scan.checkpoint !== null && scan.checkpoint.next_window < scan.checkpoint.windows ? (_jsx("button", { type: "button", className: "kld-button", disabled: actionDisabled, onClick: () => p.run("continue", async () => p.resumeDeep()), children: translate("Resume deep") })) : null, _jsxs("div", { className: "kld-save-group", ref: saveRef, onBlur: (e) => {
                                            if (!saveRef.current?.contains(e.relatedTarget))
                                                setMenu(false);
                                        }, children: [_jsxs("button", { type: "button", className: "kld-button", disabled: saveDisabled, onClick: () => p.run("save-session", async () => void (await cmd.saveSession(null))), children: [saving ? _jsx(Loader2, { size: 14, className: "kld-spin", "aria-hidden": "true" }) : _jsx(Save, { size: 14, "aria-hidden": "true" }), translate("Save session")] }), _jsx("button", { type: "button", ref: optionsRef, className: "kld-icon-button", "aria-label": translate("Save options"), "aria-haspopup": "menu", "aria-expanded": menu, disabled: saveDisabled, onClick: () => setMenu((m) => !m), children: _jsx(ChevronDown, { size: 14, "aria-hidden": "true" }) }), menu ? (_jsx("div", { role: "menu", className: "kld-menu", onKeyDown: (e) => {
                                                    if (e.key === "Escape") {
                                                        setMenu(false);
                                                        optionsRef.current?.focus();
                                                    }
                                                }, children: _jsx("button", { type: "button", role: "menuitem", autoFocus: true, onClick: () => {
                                                        setMenu(false);
                                                        p.run("save-as", async () => {
                                                            const folder = await p.saveAs();
                                                            if (folder !== null)
                                                                await cmd.saveSession(folder);
                                                        });
                                                    }, children: translate("Save session as") }) })) : null] }), _jsx("button", { type: "button", className: "kld-button kld-primary", disabled: p.newScanDisabled, onClick: p.newScan, children: translate("New scan") })] })), _jsx("button", { type: "button", ref: toggleRef, className: "kld-icon-button", "aria-label": translate("Session details"), "aria-expanded": details, onClick: () => setDetails((d) => !d), children: _jsx(Info, { size: 16, "aria-hidden": "true" }) })] })] }), _jsxs("div", { className: "kld-header-metrics", children: [tiles, _jsxs("div", { className: "kld-header-status", children: [p.loaded < scan.found ? (_jsxs("span", { className: "kld-loading-count", title: translate(" · Loaded {loaded} of {total}", { loaded: formatCount(p.loaded), total: formatCount(scan.found) }).trim(), children: [_jsx(Loader2, { size: 14, className: "kld-spin", "aria-hidden": "true" }), `${formatCount(p.loaded)}/${formatCount(scan.found)}`] })) : null, _jsxs("button", { type: "button", ref: cacheRef, className: `kld-cache-button cache-${cache.tone}`, title: cacheTitle, onClick: () => setDetails((d) => !d), children: [cacheIcon, translate(cache.label)] })] })] }), active || recoveryRuns ? (_jsxs("div", { className: "kld-live-progress", children: [_jsx("span", { className: "kld-progress-caption", children: translate(prog.caption) }), _jsx("span", { className: "kld-progress-value", children: progressValue }), _jsx("div", { role: "progressbar", "aria-label": translate(prog.caption), "aria-valuenow": prog.percent ?? undefined, "aria-valuemin": 0, "aria-valuemax": 100, className: `kld-progress${prog.indeterminate ? " is-indeterminate" : ""}`, children: _jsx("div", { className: "kld-progress-fill", style: prog.indeterminate ? undefined : { width: `${prog.percent ?? 0}%` } }) })] })) : null, alert.shown ? (_jsxs("div", { className: `kld-header-alert${alert.attention ? " is-attention" : ""}`, children: [alert.attention ? _jsx(AlertTriangle, { size: 14, "aria-hidden": "true" }) : _jsx(Activity, { size: 14, "aria-hidden": "true" }), _jsx("span", { children: alertText }), alert.attention ? (_jsx("button", { type: "button", className: "kld-link", onClick: () => setDetails(true), children: translate("Details") })) : null] })) : null, details ? (_jsxs("div", { className: "kld-popover", role: "dialog", "aria-label": translate("Session details"), ref: popRef, children: [_jsxs("div", { className: "kld-popover-head", children: [_jsx("h2", { children: translate("Session details") }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close dialog"), onClick: () => setDetails(false), children: _jsx(X, { size: 14, "aria-hidden": "true" }) })] }), _jsxs("dl", { children: [_jsx("dt", { children: translate("Scan mode") }), _jsx("dd", { children: ml }), _jsx("dt", { children: translate("Source") }), _jsx("dd", { children: sourceName ?? "—" }), _jsx("dt", { children: translate("Bytes read") }), _jsx("dd", { children: formatBytes(scan.bytes_read) }), _jsx("dt", { children: translate("I/O requests") }), _jsx("dd", { children: formatCount(scan.read_requests) }), _jsx("dt", { children: translate("Average read") }), _jsx("dd", { children: avg === null ? "—" : `${formatBytes(avg)}/read` }), _jsx("dt", { children: translate("Elapsed") }), _jsx("dd", { children: formatClock(scan.elapsed) }), _jsx("dt", { children: translate("Avg.") }), _jsx("dd", { children: `${formatBytes(scan.speed)}/s` }), _jsx("dt", { children: translate("Read errors") }), _jsx("dd", { children: formatCount(scan.errors) }), _jsx("dt", { children: translate("Unreadable bytes") }), _jsx("dd", { children: formatBytes(scan.unreadable) }), scan.checkpoint ? (_jsxs(_Fragment, { children: [_jsx("dt", { children: translate("Checkpoint") }), _jsx("dd", { children: `${scan.checkpoint.next_window}/${scan.checkpoint.windows}` })] })) : null] }), alert.showMessage ? _jsx("p", { children: translateBackendMessage(scan.message) }) : null, _jsxs("div", { className: "kld-cache-block", children: [_jsxs("span", { className: `cache-${cache.tone}`, children: [cacheIcon, translate(cache.label)] }), backingNotes[scan.cache_identity] ? _jsx("p", { children: translate(backingNotes[scan.cache_identity]) }) : null, cachePath !== null ? (_jsxs("div", { role: "group", "aria-label": translate("Current session cache"), children: [_jsxs("label", { children: [translate("Path"), _jsx("input", { "data-cache-path": true, readOnly: true, value: displayPath(cachePath), onFocus: (e) => e.currentTarget.select() })] }), _jsx("button", { type: "button", className: "kld-button", onClick: () => cmd.openSessionCacheLocation(scan.session).catch((e) => p.notify(cmd.errorText(e))), children: translate("Open location") }), _jsx("button", { type: "button", className: "kld-button", onClick: () => void copy(), children: translate(copied ? "Copied" : "Copy path") })] })) : null, (scan.cache_state === "failed" || scan.cache_state === "metadata_only") && scan.cache_status !== "" ? (_jsx("p", { className: "kld-warning", children: translateBackendMessage(scan.cache_status) })) : null] })] })) : null] }));
}
