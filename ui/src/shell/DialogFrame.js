import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { X } from "lucide-react";
import { translate } from "../i18n/translate";
/** The heading and accessible name of a dialog key. */
export function dialogTitles(key, deleteCount = 1) {
    switch (key) {
        case "continue-deep":
            return { heading: translate("Continue as Deep Scan"), name: translate("Continue as Deep Scan") };
        case "resume-deep":
            return { heading: translate("Resume from checkpoint"), name: translate("Resume Deep Scan") };
        case "replace":
            return { heading: translate("Start a new scan?"), name: translate("Start a new scan") };
        case "open-cache":
            return { heading: translate("Replace current results?"), name: translate("Open saved session") };
        case "delete-session":
            return deleteCount > 1
                ? { heading: translate("Delete {count} sessions?", { count: deleteCount }), name: translate("Delete {count} sessions", { count: deleteCount }) }
                : { heading: translate("Delete session?"), name: translate("Delete session") };
        case "settings":
            return { heading: translate("Settings"), name: translate("Settings") };
        case "help":
            return { heading: translate("About Keldara"), name: translate("About Keldara") };
    }
}
/** Keeps the title bar usable: a press there is not a press on the backdrop. */
export function outsideTitleBar(element) {
    return !element.closest(".kld-titlebar");
}
export function DialogFrame(props) {
    const { heading, name } = dialogTitles(props.dialogKey, props.deleteCount);
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: !props.inert, isKeyboardDismissDisabled: props.inert, shouldCloseOnInteractOutside: outsideTitleBar, onOpenChange: (open) => !open && !props.inert && props.onClose(), className: `kld-backdrop${props.quiet ? "" : " is-animated"}`, children: _jsx(Modal, { className: "kld-dialog-panel", "data-dialog": props.dialogKey, children: _jsxs(Dialog, { "aria-label": name, className: "kld-dialog", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsxs(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: [props.dialogKey === "settings" ? _jsx("img", { src: "/favicon.png", width: 24, height: 24, alt: "" }) : null, heading] }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close dialog"), title: translate("Close dialog"), disabled: props.inert, onClick: props.onClose, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsx("div", { className: "kld-dialog-body", children: props.children })] }) }) }));
}
