import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// The dialogs of saved sessions: the open confirmation, the deletion, and
// the busy overlay while a session opens.
import { useEffect, useRef } from "react";
import { Modal, ModalOverlay } from "react-aria-components";
import { Loader2, Trash2 } from "lucide-react";
import { displayPath, formatBytes, formatCount, translate, translateBackendMessage } from "../../i18n/translate";
import { fileName } from "./model";
export function OpenCacheContent(props) {
    return (_jsxs("div", { className: "kld-confirm", children: [_jsx("p", { children: translate("Opening a valid saved session replaces the current results and checks. If the source cannot be verified, the session opens as metadata only. A cancelled or invalid import keeps the previous results.") }), _jsx("p", { className: "kld-clip", dir: "auto", title: displayPath(props.path), children: displayPath(props.path) }), _jsxs("div", { className: "kld-dialog-actions", children: [_jsx("button", { type: "button", className: "kld-button", onClick: props.onCancel, children: translate("Cancel") }), _jsx("button", { type: "button", className: "kld-button is-primary", disabled: props.blocked, onClick: props.onOpen, children: translate("Open session") })] })] }));
}
export function DeleteSessionContent(props) {
    const cancel = useRef(null);
    useEffect(() => {
        cancel.current?.focus();
    }, []);
    const many = props.targets.length > 1;
    const total = props.targets.reduce((sum, t) => sum + t.bytes, 0);
    return (_jsxs("div", { className: "kld-confirm", children: [many ? (_jsxs("p", { children: [translate("Total size"), ": ", formatBytes(total)] })) : null, _jsx("ul", { className: "kld-delete-list", children: props.targets.map((t) => (_jsxs("li", { children: [_jsx("span", { className: "kld-clip", dir: "auto", title: displayPath(t.path), children: t.name }), " ", _jsx("span", { className: "kld-num", children: formatBytes(t.bytes) }), props.failures.has(t.path) ? (_jsx("p", { className: "kld-dialog-error", role: "alert", children: translateBackendMessage(props.failures.get(t.path)) })) : null] }, t.path))) }), _jsxs("div", { className: "kld-dialog-actions", children: [_jsx("button", { type: "button", ref: cancel, className: "kld-button", disabled: props.deleting, onClick: props.onCancel, children: translate("Cancel") }), _jsx("button", { type: "button", className: "kld-button is-danger", disabled: props.disabled || props.deleting, onClick: props.onConfirm, children: props.deleting ? (_jsxs(_Fragment, { children: [_jsx(Loader2, { className: "kld-spin", size: 16, "aria-hidden": "true" }), many ? translate("Deleting sessions…") : translate("Deleting session…")] })) : (_jsxs(_Fragment, { children: [_jsx(Trash2, { size: 16, "aria-hidden": "true" }), many ? translate("Delete {count} sessions", { count: props.targets.length }) : translate("Delete session")] })) })] })] }));
}
export function SessionOpeningOverlay(props) {
    const name = displayPath(fileName(props.path));
    const max = Math.max(1, props.available);
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: false, isKeyboardDismissDisabled: true, className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel", children: _jsx("div", { role: "dialog", "aria-modal": "true", "aria-label": translate("Open session"), "aria-busy": "true", className: "kld-dialog", children: _jsxs("div", { className: "kld-dialog-body kld-confirm", children: [_jsxs("h2", { className: "kld-dialog-heading", children: [_jsx(Loader2, { className: "kld-spin", size: 18, "aria-hidden": "true" }), props.stopping ? translate("Stopping…") : translate("Loading results…")] }), _jsx("p", { className: "kld-clip", dir: "auto", title: displayPath(props.path), children: name }), props.target !== null ? (_jsxs(_Fragment, { children: [_jsxs("p", { role: "status", children: [formatCount(props.loaded), " / ", formatCount(props.available)] }), _jsx("progress", { value: Math.min(props.loaded, max), max: max, "aria-label": translate("Loading results…") })] })) : (_jsx("progress", { "aria-label": translate("Loading results…") })), _jsx("div", { className: "kld-dialog-actions", children: _jsx("button", { type: "button", className: "kld-button", autoFocus: true, disabled: props.stopping, onClick: props.onCancel, children: props.stopping ? translate("Stopping…") : translate("Cancel") }) })] }) }) }) }));
}
