import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// "EXT metadata review": reads the ext2/3/4 metadata of one registered RAW
// image as one evidence document, accepts it only whole, and lists what it
// observed. Nothing is written anywhere.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { FileSearch, Loader2, X } from "lucide-react";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { errorText } from "../../errors";
import { displayPath, translate, translateBackendMessage } from "../../i18n/translate";
import { windowOp } from "../../bridge";
import { isObject } from "../../decode";
import { acceptReview, partitionIndex } from "./accept";
import { checkSessionReceipt } from "./receipts";
import { ObservationBrowser } from "./ObservationBrowser";
import "../tools.css";
import "../health/health.css";
function scopeText(c) {
    if (c.preview && c.sessions)
        return "Inspect EXT metadata, preview and explicitly recover from a registered RAW image. Reference sessions require fresh source validation.";
    if (c.preview)
        return "Inspect EXT metadata and explicitly admitted byte previews in one ordinary RAW image view. No recovery or session saving.";
    return "Inspect EXT2/3/4 metadata in one ordinary RAW image view. No preview, recovery, or session saving. Results are temporary and are not proof of file identity.";
}
export function ExtEvidenceDialog({ source, jobs, capabilities, working, onClose, }) {
    const [view, setView] = useState("volume");
    const [indexText, setIndexText] = useState("1");
    const [model, setModel] = useState(null);
    const [renewal, setRenewal] = useState(0);
    const [error, setError] = useState("");
    const [stopping, setStopping] = useState(false);
    const [info, setInfo] = useState("");
    const [sessionBusy, setSessionBusy] = useState(false);
    const open = useRef(true);
    useEffect(() => () => {
        open.current = false;
    }, []);
    const partition = view === "volume" ? null : partitionIndex(indexText);
    const invalid = view === "partition" && partition === null;
    const busy = working || sessionBusy;
    const reset = () => {
        setModel(null);
        setError("");
        setInfo("");
        jobs.discard();
    };
    const read = () => {
        if (busy || invalid || jobs.running)
            return;
        reset();
        setStopping(false);
        const sent = partition;
        jobs
            .read(source.id, sent)
            .then((answer) => {
            if (!open.current)
                return;
            try {
                setModel(acceptReview(answer, source.id, sent));
                setRenewal((n) => n + 1);
            }
            catch (e) {
                jobs.discard();
                throw e;
            }
        })
            .catch((e) => open.current && setError(errorText(e)));
    };
    const saveSession = async () => {
        if (!model || busy || jobs.running)
            return;
        setSessionBusy(true);
        setError("");
        setInfo("");
        try {
            const folder = await windowOp("dialog.open", { directory: true, multiple: false });
            if (typeof folder !== "string" || folder === "")
                return;
            const receipt = checkSessionReceipt(await jobs.save(source.id, model, folder, capabilities.preview, capabilities.sessions), model);
            if (open.current)
                setInfo(translate("EXT reference session saved: {path}", { path: receipt.path }));
        }
        catch (e) {
            if (open.current)
                setError(errorText(e));
        }
        finally {
            if (open.current)
                setSessionBusy(false);
        }
    };
    const openSession = async () => {
        if (busy || jobs.running)
            return;
        setSessionBusy(true);
        setError("");
        setInfo("");
        try {
            const path = await windowOp("dialog.open", {
                directory: false,
                multiple: false,
                filters: [{ name: translate("EXT reference session"), extensions: ["json"] }],
            });
            if (typeof path !== "string" || path === "")
                return;
            setModel(null);
            jobs.discard();
            try {
                const answer = await jobs.restore(source.id, path, capabilities.sessions);
                const index = isObject(answer.report) ? answer.report.partition_index : undefined;
                const restored = acceptReview(answer, source.id, typeof index === "number" ? index : null);
                if (!open.current)
                    return;
                setView(index === null ? "volume" : "partition");
                if (typeof index === "number")
                    setIndexText(String(index));
                setModel(restored);
                setRenewal((n) => n + 1);
                setInfo(translate("EXT reference session revalidated"));
            }
            catch (e) {
                jobs.discard();
                throw e;
            }
        }
        catch (e) {
            if (open.current)
                setError(errorText(e));
        }
        finally {
            if (open.current)
                setSessionBusy(false);
        }
    };
    const stop = () => {
        setStopping(true);
        jobs.stop();
    };
    const close = () => {
        if (busy || jobs.running)
            return;
        jobs.discard();
        onClose();
    };
    const heading = translate("EXT metadata review");
    const name = displayPath(source.name);
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: !busy, isKeyboardDismissDisabled: busy, shouldCloseOnInteractOutside: (el) => !el.closest(".kld-titlebar"), onOpenChange: (o) => !o && close(), className: "kld-backdrop ext-evidence-modal", children: _jsx(Modal, { className: "kld-dialog-panel kld-tool-panel", "data-tool": "ext", children: _jsxs(Dialog, { "aria-label": heading, className: "kld-dialog", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsxs(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: [_jsx(FileSearch, { size: 18, "aria-hidden": "true" }), heading] }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close dialog"), title: translate("Close dialog"), disabled: busy, autoFocus: true, onClick: close, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsxs("div", { className: "kld-dialog-body kld-tool-body", children: [_jsxs("p", { className: "kld-tool-source", children: [_jsx("span", { className: "kld-clip", dir: "auto", title: name, children: name }), _jsx("span", { children: translate("Image only · read only") })] }), _jsxs("details", { children: [_jsxs("summary", { children: [translate("Review scope"), " \u00B7 EXT2 / EXT3 / EXT4"] }), _jsx("p", { children: translate(scopeText(capabilities)) })] }), _jsxs("div", { className: "kld-tool-row", children: [_jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("Image view") }), _jsx(DropdownSelect, { accessibleName: translate("Image view"), options: [
                                                    { value: "volume", text: translate("Whole EXT volume") },
                                                    { value: "partition", text: translate("Table partition") },
                                                ], value: view, disabled: busy, onChange: (v) => {
                                                    setView(v);
                                                    reset();
                                                } })] }), view === "partition" ? (_jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Partition index") }), _jsx("input", { inputMode: "numeric", value: indexText, disabled: busy, "aria-invalid": invalid, onChange: (e) => {
                                                    setIndexText(e.target.value);
                                                    reset();
                                                } })] })) : null, _jsxs("button", { type: "button", className: "kld-button is-primary", disabled: busy || invalid, onClick: read, children: [working ? _jsx(Loader2, { size: 14, className: "kld-spin", "aria-hidden": "true" }) : null, working ? translate("Checking EXT evidence…") : translate("Read metadata")] }), working ? (_jsx("button", { type: "button", className: "kld-button", disabled: stopping, onClick: stop, children: stopping ? translate("Stopping…") : translate("Stop") })) : null] }), capabilities.sessions ? (_jsxs("div", { className: "kld-ext-sessions", children: [_jsxs("p", { className: "kld-tool-row", children: [_jsx("button", { type: "button", className: "kld-button", disabled: busy || !model, onClick: () => void saveSession(), children: translate("Save EXT reference session") }), _jsx("button", { type: "button", className: "kld-button", disabled: busy, onClick: () => void openSession(), children: translate("Open EXT reference session") })] }), _jsx("p", { className: "kld-note", children: translate("Reference only: no file bytes or live recovery authority. Select the original registered image and a session on a different physical disk.") }), info !== "" ? (_jsx("p", { className: "kld-note", role: "status", dir: "auto", children: info })) : null] })) : null, invalid ? _jsx("p", { className: "kld-note is-warning", children: translate("Select a positive partition index") }) : null, view === "partition" ? _jsx("p", { className: "kld-note", children: translate("Use a partition index from the image partition table. No arbitrary offset or partition repair.") }) : null, error !== "" ? (_jsx("p", { className: "kld-alert", role: "alert", children: translateBackendMessage(error) })) : null, working ? _jsx("progress", { "aria-label": translate("Checking EXT evidence…") }) : null, model ? (_jsx(ObservationBrowser, { model: model, working: busy, panel: capabilities.preview ? { sourceId: source.id, model, jobs, preview: capabilities.preview, sessions: capabilities.sessions, working: busy } : null }, renewal)) : (_jsx("p", { className: "kld-note", children: translate("Read metadata to inspect current and historical observations.") })), _jsx("div", { className: "kld-dialog-actions", children: _jsx("button", { type: "button", className: "kld-button", disabled: busy, onClick: close, children: translate("Close") }) })] })] }) }) }));
}
