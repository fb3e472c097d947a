import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// One preview reply drawn by a renderer of its kind. Content is the
// recovered file's and hostile: pictures, PDFs and media are drawn only from
// the reply's own bytes (a data or blob address of a known type), text and
// hex only as text.
import { memo, useEffect, useRef, useState } from "react";
import { ChevronLeft, ChevronRight, Expand, File, Info, LoaderCircle } from "lucide-react";
import { translate, translateBackendMessage } from "../../../i18n/translate";
import { pdfScale } from "./model";
import { documentOptions, pdfRenderer } from "./pdfRenderer";
import { base64Bytes, previewMimes } from "./types";
const HEX_HINT = "Switch to Hex to inspect the recovered bytes.";
function MessageBlock({ text, hint }) {
    return (_jsxs("div", { className: "kld-preview-message", role: "status", children: [_jsx(Info, { size: 16, "aria-hidden": "true" }), _jsxs("span", { children: [text, hint ? ` ${translate(HEX_HINT)}` : ""] })] }));
}
function Spinner({ text }) {
    return (_jsxs("div", { className: "kld-preview-loading", role: "status", children: [_jsx(LoaderCircle, { size: 18, className: "kld-spin", "aria-hidden": "true" }), _jsx("span", { children: text })] }));
}
function allowedMime(kind, mime) {
    return mime !== null && (previewMimes[kind] ?? []).includes(mime);
}
function MediaView({ reply }) {
    const [url, setUrl] = useState(null);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
        setFailed(false);
        let address = null;
        try {
            const blob = new Blob([base64Bytes(reply.data)], { type: reply.mime ?? "application/octet-stream" });
            address = URL.createObjectURL(blob);
            setUrl(address);
        }
        catch {
            setFailed(true);
        }
        return () => {
            if (address)
                URL.revokeObjectURL(address);
            setUrl(null);
        };
    }, [reply]);
    if (failed)
        return _jsx(MessageBlock, { text: translateBackendMessage("The local player could not decode this file (unsupported codec or damaged content)."), hint: true });
    if (!url)
        return _jsx(Spinner, { text: translate("Reading file content…") });
    const props = { src: url, controls: true, preload: "metadata", onError: () => setFailed(true), className: "kld-preview-media" };
    return reply.kind === "video" ? _jsx("video", { ...props }) : _jsx("audio", { ...props });
}
function PdfView({ data }) {
    const [page, setPage] = useState(1);
    const [count, setCount] = useState(0);
    const [error, setError] = useState("");
    const [rendering, setRendering] = useState(true);
    const canvas = useRef(null);
    useEffect(() => {
        setPage(1);
        setCount(0);
        setError("");
    }, [data]);
    useEffect(() => {
        let live = true;
        let doc = null;
        let task = null;
        setRendering(true);
        (async () => {
            const lib = await pdfRenderer();
            const loadingTask = lib.getDocument(documentOptions(base64Bytes(data)));
            doc = (await loadingTask.promise);
            if (!live)
                return;
            setCount(doc.numPages);
            const p = await doc.getPage(Math.min(page, doc.numPages));
            if (!live)
                return;
            const unit = p.getViewport({ scale: 1 });
            // A page without a positive size cannot be scaled, whatever the limits.
            if (!(unit.width > 0 && unit.height > 0))
                throw new Error("Invalid PDF page size");
            const viewport = p.getViewport({ scale: pdfScale(unit.width, unit.height) });
            const target = canvas.current;
            if (!target)
                return;
            target.width = Math.ceil(viewport.width);
            target.height = Math.ceil(viewport.height);
            const render = p.render({ canvas: target, viewport });
            task = render;
            await render.promise;
            if (live)
                setRendering(false);
        })().catch((e) => {
            if (!live)
                return;
            setError(e instanceof Error ? e.message : String(e));
            setRendering(false);
        });
        return () => {
            live = false;
            try {
                task?.cancel();
            }
            catch {
                // already finished
            }
            doc?.destroy().catch(() => { });
        };
    }, [data, page]);
    if (error)
        return _jsx(MessageBlock, { text: `${translate("PDF preview could not be rendered: ")}${translateBackendMessage(error)}`, hint: true });
    return (_jsxs("div", { className: "kld-preview-pdf", children: [_jsxs("div", { className: "kld-preview-pdf-stage", children: [_jsx("canvas", { ref: canvas, "aria-label": translate("PDF page {page}", { page }), role: "img" }), rendering && (_jsx("div", { className: "kld-preview-pdf-overlay", children: _jsx(Spinner, { text: translate("Rendering PDF…") }) }))] }), count > 0 && (_jsxs("div", { className: "kld-preview-pdf-controls", children: [_jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Previous PDF page"), title: translate("Previous PDF page"), disabled: page <= 1 || rendering, onClick: () => setPage((n) => n - 1), children: _jsx(ChevronLeft, { size: 16, "aria-hidden": "true" }) }), _jsx("span", { className: "kld-preview-pdf-pages", children: `${Math.min(page, count)} / ${count}` }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Next PDF page"), title: translate("Next PDF page"), disabled: page >= count || rendering, onClick: () => setPage((n) => n + 1), children: _jsx(ChevronRight, { size: 16, "aria-hidden": "true" }) })] }))] }));
}
function ReplyView({ reply, candidate, onExpand }) {
    if (reply.kind === "image" || reply.kind === "pdf" || reply.kind === "video" || reply.kind === "audio") {
        if (!allowedMime(reply.kind, reply.mime))
            return _jsx(MessageBlock, { text: translate("This preview type cannot be shown."), hint: true });
    }
    switch (reply.kind) {
        case "image":
            return (_jsxs("div", { className: "kld-preview-image", children: [_jsx("img", { src: `data:${reply.mime};base64,${reply.data}`, alt: candidate.name }), _jsx("button", { type: "button", className: "kld-icon-button kld-preview-expand", "aria-label": translate("Expand preview"), title: translate("Expand preview"), onClick: onExpand, children: _jsx(Expand, { size: 16, "aria-hidden": "true" }) })] }));
        case "pdf":
            return _jsx(PdfView, { data: reply.data });
        case "video":
        case "audio":
            return _jsx(MediaView, { reply: reply });
        default:
            return (_jsx("pre", { className: `kld-preview-pre kld-preview-${reply.kind === "hex" ? "hex" : "text"}`, dir: reply.kind === "hex" ? "ltr" : undefined, tabIndex: 0, children: reply.data === "" ? translate("(Empty file)") : reply.data }));
    }
}
function Content({ reply, loading, error, candidate, onExpand, suspended }) {
    let body;
    if (loading && !reply)
        body = _jsx(Spinner, { text: translate("Reading file content…") });
    else if (error)
        body = _jsx(MessageBlock, { text: translateBackendMessage(error) });
    else if (reply) {
        body = (_jsxs(_Fragment, { children: [_jsx(ReplyView, { reply: reply, candidate: candidate, onExpand: onExpand }), (reply.note !== "" || reply.truncated) && (_jsxs("p", { className: "kld-preview-caption", children: [reply.note !== "" ? translateBackendMessage(reply.note) : "", reply.truncated ? `${reply.note !== "" ? " · " : ""}${translate("Preview truncated")}` : ""] }))] }));
    }
    else {
        body = (_jsxs("div", { className: "kld-preview-empty", children: [_jsx(File, { size: 28, "aria-hidden": "true" }), _jsx("span", { children: translate("Content preview is not available yet.") })] }));
    }
    return (_jsxs("div", { className: "kld-preview-content", "data-kind": reply?.kind ?? "", children: [body, !reply && !error && !loading && suspended && _jsx("p", { className: "kld-preview-wait", children: translate("New preview waits for the current operation.") })] }));
}
/** Redrawn only when one of its inputs changes. */
export const PreviewContent = memo(Content);
