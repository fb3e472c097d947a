import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// Stand-ins for the pages and dialogs the shell routes to before they exist.
// Each receives what the shell hands its real page.
import { formatBytes, translate, translateBackendMessage } from "../i18n/translate";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { X } from "lucide-react";
export function ScanPlaceholder(p) {
    return (_jsxs("section", { className: "kld-page", "aria-label": translate("Scan"), children: [_jsxs("div", { className: "kld-page-toolbar", children: [_jsx("button", { type: "button", className: "kld-button", disabled: p.busy || p.refreshing, onClick: p.onRefresh, children: translate("Refresh") }), p.tools.map((t) => (_jsx("button", { type: "button", className: "kld-button", disabled: !t.enabled, onClick: () => p.onTool(t.kind), children: t.label }, t.kind)))] }), _jsx("ul", { className: "kld-source-list", "aria-label": translate("Sources"), children: p.sources.map((s) => (_jsx("li", { "data-entrance": "source-row", children: _jsxs("button", { type: "button", "aria-pressed": p.selected === s.id, className: `kld-source${p.selected === s.id ? " is-selected" : ""}`, onClick: () => p.onSelect(s.id), children: [_jsx("span", { className: "kld-source-name", children: s.name }), _jsx("span", { className: "kld-source-fs", children: translateBackendMessage(s.filesystem) }), _jsx("span", { className: "kld-source-size", children: formatBytes(s.total) })] }) }, s.id))) })] }));
}
export function ResultsPlaceholder({ scan }) {
    return (_jsx("section", { className: "kld-page kld-results-placeholder", "aria-label": translate("Results"), "data-session": scan.session, children: _jsx("p", { role: "status", children: translate("Loading results…") }) }));
}
export function SessionsPlaceholder() {
    return _jsx("section", { className: "kld-page", "aria-label": translate("Sessions") });
}
export function toolLabel(kind) {
    switch (kind) {
        case "health":
            return translate("Storage health");
        case "ext":
            return translate("EXT metadata review");
        case "lost":
            return translate("Find lost partitions");
        case "imaging":
            return translate("Create disk image");
    }
}
export function ToolDialogPlaceholder({ kind, source, onClose }) {
    const heading = toolLabel(kind);
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: true, shouldCloseOnInteractOutside: (el) => !el.closest(".kld-titlebar"), onOpenChange: (o) => !o && onClose(), className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel", "data-tool": kind, children: _jsxs(Dialog, { "aria-label": heading, className: "kld-dialog", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsx(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: heading }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close dialog"), onClick: onClose, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsx("p", { children: source.name })] }) }) }));
}
