import { jsxs as _jsxs, jsx as _jsx, Fragment as _Fragment } from "react/jsx-runtime";
// "Create disk image": checks the destination, starts the imaging job,
// follows it by polling with pause, resume and stop, tells how it ended and
// opens the created image as a new source.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { FileImage, FolderOpen, HardDrive, Loader2, Pause, Play, Square, X } from "lucide-react";
import { windowOp } from "../../bridge";
import * as cmd from "../../commands";
import { CompactSection } from "../../controls/CompactSection";
import { DecodeError, text } from "../../decode";
import { errorText } from "../../errors";
import { displayPath, formatBytes, translate, translateBackendMessage } from "../../i18n/translate";
import { useFocusReturn } from "./focusReturn";
import { MAP_SUFFIX, canOpenCreated, decodePreflight, decodeStatus, elapsedSeconds, isActive, normalizeName, readRate, rescuedShare, segments, spaceReady, statusHeading, targetPath, } from "./model";
import "../tools.css";
export const CHECK_DELAY_MS = 300;
export const POLL_MS = 500;
export const RETRY_MS = 1000;
function strict(decode, value) {
    try {
        return decode(value);
    }
    catch (error) {
        if (error instanceof DecodeError)
            throw new Error("Invalid program response");
        throw error;
    }
}
async function readStatus(ticket) {
    return strict(decodeStatus, await cmd.acquisitionStatus(ticket));
}
export function AcquisitionDialog(props) {
    useFocusReturn();
    const { source } = props;
    const [resume, setResume] = useState(false);
    const [folder, setFolder] = useState("");
    const [name, setName] = useState("disk.kld.img");
    const [existing, setExisting] = useState("");
    const [retry, setRetry] = useState(false);
    const [confirmed, setConfirmed] = useState(false);
    const [ticket, setTicket] = useState(null);
    const [status, setStatus] = useState(null);
    const [check, setCheck] = useState(null);
    const [error, setError] = useState("");
    const [working, setWorking] = useState(false);
    const guard = useRef(false);
    const picking = useRef(false);
    const target = targetPath(resume, folder, name, existing);
    const matches = check !== null && check.path === target && check.resume === resume;
    const ready = matches && spaceReady(resume, source.total, check?.free);
    const jobActive = isActive(status);
    const acquisitionActive = ticket !== null && (status === null || jobActive);
    const dialogWorking = working || (acquisitionActive && status === null);
    const locked = dialogWorking || jobActive;
    const live = useRef({ target, resume, acquisitionActive, locked });
    live.current = { target, resume, acquisitionActive, locked };
    useEffect(() => props.onActive(acquisitionActive, dialogWorking), [acquisitionActive, dialogWorking]);
    useEffect(() => () => props.onActive(false, false), []);
    const guarded = async (work, final) => {
        guard.current = true;
        setWorking(true);
        setError("");
        try {
            await work();
        }
        catch (e) {
            setError(errorText(e));
        }
        finally {
            guard.current = false;
            setWorking(false);
            final?.();
        }
    };
    const runCheck = () => {
        const { target: path, resume: mode, acquisitionActive: active } = live.current;
        if (guard.current || active || path === "")
            return;
        setCheck(null);
        void guarded(async () => {
            const reply = strict(decodePreflight, await cmd.checkAcquisitionDestination(source.id, path, mode));
            setCheck({ path, resume: mode, free: reply.free });
        });
    };
    // One check 300 ms after the target or the mode last changed.
    useEffect(() => {
        if (target === "" || live.current.locked)
            return;
        const timer = window.setTimeout(() => {
            setConfirmed(false);
            runCheck();
        }, CHECK_DELAY_MS);
        return () => window.clearTimeout(timer);
    }, [target, resume]);
    // Polling while a ticket is held; a new ticket or closing drops the loop.
    useEffect(() => {
        if (ticket === null)
            return;
        let stopped = false;
        let timer;
        const poll = async () => {
            try {
                const s = await readStatus(ticket);
                if (stopped)
                    return;
                setStatus(s);
                if (isActive(s))
                    timer = window.setTimeout(() => void poll(), POLL_MS);
            }
            catch (e) {
                if (stopped)
                    return;
                setError(errorText(e));
                timer = window.setTimeout(() => void poll(), RETRY_MS);
            }
        };
        void poll();
        return () => {
            stopped = true;
            window.clearTimeout(timer);
        };
    }, [ticket]);
    // When a job ends, the current target is checked again, so the check line
    // tells the truth about it.
    const wasActive = useRef(false);
    useEffect(() => {
        const ended = wasActive.current && !acquisitionActive;
        wasActive.current = acquisitionActive;
        if (ended && live.current.target !== "")
            runCheck();
    }, [acquisitionActive]);
    const start = () => {
        setConfirmed(false);
        const path = target;
        if (guard.current || acquisitionActive || !matches)
            return;
        setStatus(null);
        setTicket(null);
        void guarded(async () => {
            const t = text(await cmd.startAcquisition(source.id, path, resume, retry));
            setTicket(t);
        }, () => setCheck(null));
    };
    const control = (action) => {
        if (ticket === null)
            return;
        void (async () => {
            try {
                await cmd.controlAcquisition(ticket, action);
                setStatus(await readStatus(ticket));
            }
            catch (e) {
                setError(errorText(e));
            }
        })();
    };
    const openCreated = () => {
        if (!status || guard.current || acquisitionActive || props.shellBusy())
            return;
        const path = status.path;
        props.setLoading(true);
        void guarded(async () => {
            const row = await cmd.openAcquisitionImage(path);
            props.onRegister(row);
            props.onClose();
        }, () => props.setLoading(false));
    };
    const browse = async () => {
        if (picking.current)
            return;
        picking.current = true;
        setConfirmed(false);
        try {
            const args = resume
                ? { directory: false, multiple: false, filters: [{ name: translate("Managed acquisition image"), extensions: ["img"] }] }
                : { directory: true, multiple: false };
            const picked = await windowOp("dialog.open", args);
            if (typeof picked === "string" && picked !== "")
                (resume ? setExisting : setFolder)(picked);
        }
        catch (e) {
            setError(errorText(e));
        }
        finally {
            picking.current = false;
        }
    };
    const close = () => {
        if (guard.current || acquisitionActive)
            return;
        props.onClose();
    };
    const heading = translate("Create disk image");
    const sourceName = displayPath(source.name);
    const p = status?.progress ?? {};
    const widths = segments(p);
    const checkLine = () => {
        if (target === "")
            return null;
        if (matches) {
            return (_jsxs("p", { className: ready ? "kld-muted" : "kld-warning-line", children: [translate("Available space"), ": ", formatBytes(check.free), ready ? null : ` · ${translate("Insufficient space for image and map")}`] }));
        }
        if (error) {
            return (_jsx("button", { type: "button", className: "kld-button", disabled: locked, onClick: () => (setConfirmed(false), runCheck()), children: translate("Retry") }));
        }
        if (!locked)
            return _jsx("p", { className: "kld-muted", children: translate("Checking destination…") });
        return null;
    };
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: !locked, isKeyboardDismissDisabled: true, shouldCloseOnInteractOutside: (el) => !el.closest(".kld-titlebar"), onOpenChange: (o) => !o && close(), className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel kld-tool-panel", "data-tool": "imaging", children: _jsxs(Dialog, { "aria-label": heading, className: "kld-dialog", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsxs(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: [_jsx(HardDrive, { size: 18, "aria-hidden": "true" }), heading] }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close dialog"), title: translate("Close dialog"), disabled: locked, onClick: close, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsxs("div", { className: "kld-dialog-body kld-tool-body", children: [_jsxs("p", { className: "kld-tool-source", children: [_jsx("span", { className: "kld-clip", dir: "auto", title: sourceName, children: sourceName }), _jsx("span", { className: "kld-num", children: formatBytes(source.total) })] }), !jobActive ? (_jsxs("div", { className: "kld-tool-setup", children: [_jsx("div", { role: "group", "aria-label": translate("Acquisition mode"), className: "kld-segmented", children: [false, true].map((mode) => (_jsx("button", { type: "button", "aria-pressed": resume === mode, disabled: locked, onClick: () => {
                                                setResume(mode);
                                                setConfirmed(false);
                                            }, children: mode ? translate("Resume existing image") : translate("New image") }, String(mode)))) }), _jsxs("label", { className: "kld-field", children: [_jsx("span", { children: resume ? translate("Existing image") : translate("Output folder") }), _jsxs("span", { className: "kld-tool-row", children: [_jsx("input", { readOnly: true, value: displayPath(resume ? existing : folder), placeholder: translate("Choose location"), dir: "auto" }), _jsxs("button", { type: "button", className: "kld-button", title: translate("Browse"), disabled: locked, onClick: () => void browse(), children: [_jsx(FolderOpen, { size: 16, "aria-hidden": "true" }), translate("Browse")] })] })] }), !resume ? (_jsxs(_Fragment, { children: [_jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Image filename") }), _jsx("input", { value: name, disabled: locked, dir: "auto", onChange: (e) => {
                                                            setName(e.target.value);
                                                            setConfirmed(false);
                                                        }, onBlur: () => setName((v) => normalizeName(v)) })] }), folder !== "" && target === "" ? _jsx("p", { className: "kld-warning-line", children: translate("Invalid image filename") }) : null] })) : null, target !== "" ? (_jsx(CompactSection, { icon: _jsx(FileImage, { size: 16 }), title: "Technical details", children: _jsxs("p", { className: "kld-clip", dir: "auto", title: displayPath(target + MAP_SUFFIX), children: [translate("Companion map"), ": ", displayPath(target + MAP_SUFFIX)] }) })) : null, checkLine(), _jsx(CompactSection, { icon: _jsx(HardDrive, { size: 16 }), title: "Advanced options", note: retry ? translate("Retry unreadable sectors") : translate("Default"), children: _jsxs("label", { className: `kld-card kld-check-card${retry ? " is-chosen" : ""}`, children: [_jsx("input", { type: "checkbox", checked: retry, disabled: locked, onChange: (e) => {
                                                        setRetry(e.target.checked);
                                                        setConfirmed(false);
                                                    } }), _jsxs("span", { className: "kld-card-text", children: [_jsx("strong", { children: translate("Retry unreadable sectors") }), _jsx("small", { children: translate("Optional bounded retry after the first pass. Leave off for unstable disks.") })] })] }) }), _jsxs("label", { className: "kld-format", children: [_jsx("input", { type: "checkbox", checked: confirmed && ready, disabled: locked || !ready, onChange: (e) => setConfirmed(e.target.checked) }), resume ? translate("I confirm the original source and the existing image/map pair.") : translate("I confirm the source and new separate-disk destination.")] })] })) : null, status ? (_jsxs("div", { role: "status", className: "kld-report", children: [_jsxs("p", { className: "kld-tool-row", children: [_jsx("strong", { children: translate(statusHeading(status)) }), _jsx("span", { className: "kld-spacer" }), _jsxs("span", { children: [rescuedShare(p), "%"] })] }), _jsx("div", { className: "kld-coverage", role: "img", "aria-label": translate("Acquisition coverage"), children: ["rescued", "pending", "bad", "untried"].map((k, i) => (_jsx("span", { className: `kld-seg-${k}`, style: { width: `${widths[i]}%` } }, k))) }), _jsx("div", { className: "kld-counters", children: [
                                            ["rescued", "Rescued", p.rescued],
                                            ["pending", "Pending", p.pending],
                                            ["bad", "Bad", p.bad],
                                            ["untried", "Untried", p.untried],
                                        ].map(([k, label, v]) => (_jsxs("span", { children: [_jsx("span", { className: `kld-mark kld-seg-${k}`, "aria-hidden": "true" }), translate(label), " ", formatBytes(v ?? "0")] }, k))) }), _jsxs("p", { className: "kld-muted", children: [translate("Elapsed"), ": ", elapsedSeconds(p).toString(), " s \u00B7 ", translate("Average read rate"), ": ", formatBytes(readRate(p)), "/s \u00B7 ", translate("Read errors"), ": ", p.read_errors ?? "0", " \u00B7", " ", translate("Checkpoints"), ": ", p.checkpoints ?? "0"] }), status.stop !== null && status.stop !== "" && status.stop !== "complete" ? (_jsx("p", { className: "kld-warning-line", children: translate("The image is incomplete. Retain both files; missing regions are not rescued data.") })) : null, status.error ? _jsx("p", { role: "alert", children: translateBackendMessage(status.error) }) : null] })) : null, error ? (_jsx("p", { className: "kld-dialog-error", role: "alert", children: translateBackendMessage(error) })) : null, _jsx("div", { className: "kld-dialog-actions", children: jobActive ? (_jsxs(_Fragment, { children: [status.state === "running" ? (_jsxs("button", { type: "button", className: "kld-button", onClick: () => control("pause"), children: [_jsx(Pause, { size: 16, "aria-hidden": "true" }), translate("Pause")] })) : null, status.state === "paused" ? (_jsxs("button", { type: "button", className: "kld-button", onClick: () => control("resume"), children: [_jsx(Play, { size: 16, "aria-hidden": "true" }), translate("Resume")] })) : null, _jsxs("button", { type: "button", className: "kld-button", disabled: status.state === "stopping", onClick: () => control("stop"), children: [_jsx(Square, { size: 16, "aria-hidden": "true" }), translate("Stop")] })] })) : (_jsxs(_Fragment, { children: [dialogWorking ? (_jsx("button", { type: "button", className: "kld-button", onClick: () => void cmd.cancelScan().catch((e) => setError(errorText(e))), children: translate("Stop") })) : (_jsx("button", { type: "button", className: "kld-button", onClick: close, children: translate("Close") })), canOpenCreated(status) ? (_jsxs("button", { type: "button", className: "kld-button", disabled: locked, onClick: openCreated, children: [_jsx(FileImage, { size: 16, "aria-hidden": "true" }), translate("Open created image")] })) : null, _jsxs("button", { type: "button", className: "kld-button is-primary", disabled: locked || !ready || !confirmed, onClick: start, children: [dialogWorking ? _jsx(Loader2, { className: "kld-spin", size: 16, "aria-hidden": "true" }) : _jsx(Play, { size: 16, "aria-hidden": "true" }), resume ? translate("Resume acquisition") : translate("Create image")] })] })) })] })] }) }) }));
}
