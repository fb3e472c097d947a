import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// The Split RAW dialog: the first segment's path, the expected segment count
// and total size, verified by the program before the set is registered.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { FolderOpen, Loader2, ShieldCheck, X } from "lucide-react";
import { displayPath, translate, translateBackendMessage } from "../../i18n/translate";
import { splitRequest } from "./model";
export function SplitRawDialog(props) {
    const [count, setCount] = useState("");
    const [size, setSize] = useState("");
    const [stopping, setStopping] = useState(false);
    const countField = useRef(null);
    const request = splitRequest(count, size);
    const { verifying } = props;
    useEffect(() => {
        if (!verifying)
            setStopping(false);
    }, [verifying]);
    useEffect(() => {
        countField.current?.focus();
    }, []);
    const secondary = () => {
        if (verifying) {
            if (stopping)
                return;
            setStopping(true);
            props.onStop();
        }
        else
            props.onClose();
    };
    // Escape is the secondary button's, also while focus has left the dialog
    // (the disabled fields and buttons of a verification drop it).
    const onEscape = useRef(secondary);
    onEscape.current = secondary;
    useEffect(() => {
        const onKey = (e) => {
            if (e.key !== "Escape")
                return;
            e.preventDefault();
            e.stopPropagation();
            onEscape.current();
        };
        window.addEventListener("keydown", onKey, true);
        return () => window.removeEventListener("keydown", onKey, true);
    }, []);
    const heading = translate("Open Split RAW image");
    const path = displayPath(props.path);
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: !verifying, isKeyboardDismissDisabled: true, shouldCloseOnInteractOutside: (el) => !el.closest(".kld-titlebar"), onOpenChange: (o) => !o && !verifying && props.onClose(), className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel", "data-dialog": "split-raw", children: _jsx(Dialog, { "aria-label": heading, className: "kld-dialog", children: _jsxs("div", { className: "kld-dialog-keys", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsx(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: heading }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close dialog"), title: translate("Close dialog"), disabled: verifying, onClick: props.onClose, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsxs("div", { className: "kld-dialog-body", children: [_jsxs("div", { className: "kld-split-path", children: [_jsx(FolderOpen, { size: 16, "aria-hidden": "true" }), _jsx("span", { children: translate("First segment (.001)") }), _jsx("span", { className: "kld-clip", dir: "auto", title: path, children: path })] }), _jsxs("form", { className: "kld-split-form", onSubmit: (e) => {
                                        e.preventDefault();
                                        if (request && !verifying)
                                            props.onSubmit(request.count, request.expectedSize);
                                    }, children: [_jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Expected segment count") }), _jsx("input", { ref: countField, inputMode: "numeric", maxLength: 3, placeholder: translate("2–999"), value: count, disabled: verifying, onChange: (e) => setCount(e.target.value) })] }), _jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Expected total size in bytes (optional)") }), _jsx("input", { inputMode: "numeric", maxLength: 20, placeholder: translate("Exact acquisition size"), value: size, disabled: verifying, onChange: (e) => setSize(e.target.value) })] }), _jsxs("p", { className: "kld-note", children: [_jsx(ShieldCheck, { size: 16, "aria-hidden": "true" }), translate("Use the acquisition record, not a guessed file count. Count alone cannot detect a truncated final segment. Total size must be a multiple of 512 bytes.")] }), props.error ? (_jsx("p", { className: "kld-dialog-error", role: "alert", children: translateBackendMessage(props.error) })) : null, _jsx("p", { className: "kld-dialog-status", role: "status", children: verifying ? (_jsxs(_Fragment, { children: [_jsx(Loader2, { className: "kld-spin", size: 14, "aria-hidden": "true" }), stopping ? translate("Stopping") : translate("Verifying source")] })) : null }), _jsxs("div", { className: "kld-dialog-actions", children: [_jsx("button", { type: "button", className: "kld-button", disabled: verifying && stopping, onClick: secondary, children: verifying ? translate("Stop") : translate("Cancel") }), _jsx("button", { type: "submit", className: "kld-button is-primary", disabled: !request || verifying, children: translate("Verify and open") })] })] })] })] }) }) }) }));
}
