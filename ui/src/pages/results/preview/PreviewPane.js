import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// The Results page's right-hand pane: the selected candidate's preview, its
// first bytes in hex, or its details, with the JPEG salvage view for photos.
import { useEffect, useRef, useState } from "react";
import { Image as ImageIcon, LoaderCircle, PanelRightClose, PanelRightOpen, RefreshCw } from "lucide-react";
import { translate } from "../../../i18n/translate";
import { mayRequest, previewKey, standInMessage } from "./model";
import { CandidateDetails } from "./details/CandidateDetails";
import { PhotoViewer } from "./PhotoViewer";
import { PreviewContent } from "./PreviewContent";
import { usePreview } from "./usePreview";
import "./preview.css";
const TABS = ["Preview", "Hex", "Details"];
function useLocalEpoch(scan) {
    const [epoch, setEpoch] = useState(0);
    const opening = scan.phase === "opening";
    const previous = useRef({ opening, operation: scan.operation });
    useEffect(() => {
        const before = previous.current;
        previous.current = { opening, operation: scan.operation };
        if ((before.opening !== opening || before.operation !== scan.operation) && (opening || scan.operation !== ""))
            setEpoch((n) => n + 1);
    }, [opening, scan.operation]);
    return epoch;
}
export function PreviewPane(p) {
    const [tab, setTab] = useState("Preview");
    const [salvage, setSalvage] = useState(false);
    const [refresh, setRefresh] = useState(0);
    const [viewerOpen, setViewerOpen] = useState(false);
    const localEpoch = useLocalEpoch(p.scan);
    const c = p.candidate;
    useEffect(() => setSalvage(false), [c?.id, p.scan.session]);
    const key = previewKey({
        session: p.scan.session,
        candidate: c,
        sourceBlocked: p.scan.source_blocked,
        tab,
        salvage,
        galleryEpoch: p.galleryEpoch,
        localEpoch,
        refresh,
    });
    useEffect(() => setViewerOpen(false), [key]);
    const allowed = mayRequest({ visible: p.visible, shown: p.shown, key, suspended: p.suspended, scan: p.scan });
    const { loaded, loading } = usePreview({
        key,
        allowed,
        session: p.scan.session,
        candidateId: c?.id ?? "",
        tab,
        salvage,
        scanState: p.scan.state,
        policy: p.galleryPolicy,
        operationRunning: p.operationRunning,
        sourceBlocked: p.scan.source_blocked,
    });
    const reported = loaded?.reply ?? null;
    const onPreviewState = p.onPreviewState;
    useEffect(() => onPreviewState?.({ loading, reply: reported }), [loading, reported, onPreviewState]);
    if (!p.shown) {
        return (_jsxs("aside", { className: "kld-preview-pane is-collapsed", "aria-label": translate("Preview"), children: [_jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Expand preview pane"), title: translate("Expand preview pane"), onClick: () => p.onShownChange(true), children: _jsx(PanelRightOpen, { size: 16, "aria-hidden": "true" }) }), _jsx("span", { className: "kld-preview-strip", children: translate("Preview") })] }));
    }
    const message = c ? standInMessage(p.scan, c, loaded?.error || null) : null;
    const reply = loaded?.reply ?? null;
    const retry = message !== null && !reply;
    const photoSalvage = !!c && c.kind === "Photos" && c.recoverable && !c.directory && tab === "Preview";
    const onTabKey = (e, index) => {
        const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
        let next = index + step;
        if (e.key === "Home")
            next = 0;
        else if (e.key === "End")
            next = TABS.length - 1;
        else if (step === 0)
            return;
        e.preventDefault();
        next = (next + TABS.length) % TABS.length;
        setTab(TABS[next]);
        e.currentTarget.parentElement?.children[next]?.focus();
    };
    return (_jsxs("aside", { className: "kld-preview-pane", "aria-label": translate("Preview"), children: [_jsxs("div", { className: "kld-preview-head", children: [_jsx("div", { role: "tablist", "aria-label": translate("Preview"), className: "kld-preview-tabs", children: TABS.map((t, i) => (_jsx("button", { type: "button", role: "tab", id: `kld-preview-tab-${t}`, "aria-selected": tab === t, "aria-controls": "kld-preview-panel", tabIndex: tab === t ? 0 : -1, className: `kld-preview-tab${tab === t ? " is-active" : ""}`, onClick: () => setTab(t), onKeyDown: (e) => onTabKey(e, i), children: translate(t) }, t))) }), _jsx("button", { type: "button", id: "preview-pane-toggle", className: "kld-icon-button", "aria-label": translate("Collapse preview pane"), title: translate("Collapse preview pane"), onClick: () => p.onShownChange(false), children: _jsx(PanelRightClose, { size: 16, "aria-hidden": "true" }) })] }), _jsx("div", { id: "kld-preview-panel", role: "tabpanel", "aria-labelledby": `kld-preview-tab-${tab}`, className: "kld-preview-body", children: !c ? (_jsxs("div", { className: "kld-preview-empty", children: [_jsx(ImageIcon, { size: 28, "aria-hidden": "true" }), _jsx("span", { children: translate("Select a file to preview.") })] })) : (_jsxs(_Fragment, { children: [_jsxs("div", { className: "kld-preview-title", children: [_jsx(ImageIcon, { size: 16, "aria-hidden": "true" }), _jsx("span", { className: "kld-preview-name", title: c.name, children: c.name }), key !== "" && (_jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate(retry ? "Retry preview" : "Refresh preview"), title: translate(retry ? "Retry preview" : "Refresh preview"), disabled: p.suspended || loading || (!reply && message === null), onClick: () => setRefresh((n) => n + 1), children: _jsx(RefreshCw, { size: 14, className: loading ? "kld-spin" : undefined, "aria-hidden": "true" }) }))] }), tab === "Details" ? ((p.details ?? _jsx(CandidateDetails, { candidate: c, scan: p.scan }))) : (_jsxs(_Fragment, { children: [photoSalvage && (_jsxs("div", { className: "kld-preview-salvage", children: [_jsx("button", { type: "button", className: "kld-button", disabled: p.pageBusy || loading, onClick: () => setSalvage((s) => !s), children: translate(salvage ? "Original preview" : "Try JPEG salvage") }), salvage && _jsx("p", { className: "kld-preview-note", children: translate("Derived image, not verified original. Saving requires a destination.") }), salvage && reply?.kind === "image" && p.salvage && (_jsx("button", { type: "button", className: "kld-button", "aria-busy": p.salvage.running, disabled: !p.salvage.destinationChosen || p.pageBusy || loading || p.salvage.inspecting || p.salvage.running, onClick: () => p.salvage?.start(c), children: p.salvage.running ? (_jsxs(_Fragment, { children: [_jsx(LoaderCircle, { size: 14, className: "kld-spin", "aria-hidden": "true" }), translate("Saving PNG…")] })) : (translate("Save salvaged PNG to Recover to")) }))] })), _jsx(PreviewContent, { reply: message !== null ? null : reply, loading: message !== null ? false : loading, error: message ?? "", candidate: c, onExpand: () => setViewerOpen(true), suspended: p.suspended })] }))] })) }), viewerOpen && c && reply?.kind === "image" && _jsx(PhotoViewer, { reply: reply, name: c.name, onClose: () => setViewerOpen(false) }, `${p.scan.session}:${c.id}`)] }));
}
