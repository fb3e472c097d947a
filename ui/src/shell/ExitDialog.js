import { jsx as _jsx, Fragment as _Fragment, jsxs as _jsxs } from "react/jsx-runtime";
// The close confirmation and the "Closing safely" wait, above every other dialog.
import { useId } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Loader2, TriangleAlert } from "lucide-react";
import { translate } from "../i18n/translate";
export function ExitDialog(props) {
    const messageId = useId();
    if (props.phase !== "confirm" && props.phase !== "waiting")
        return null;
    const confirm = props.phase === "confirm";
    const heading = confirm ? translate("Close Keldara?") : translate("Closing safely");
    const message = !confirm
        ? translate("Waiting for pending operations and file writes to finish. The app will close automatically.")
        : props.scanActive
            ? translate("A scan is in progress. Stop the scan and finish any pending cache writes before closing?")
            : props.recovering
                ? translate("Recovery is in progress. Wait for the recovered files to finish writing, then close?")
                : translate("An operation is still running. Wait for it to finish, then close?");
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: true, shouldCloseOnInteractOutside: (el) => !el.closest(".kld-titlebar"), onOpenChange: (open) => !open && props.onDismiss(), className: "kld-backdrop kld-exit-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel kld-exit-panel", children: _jsxs(Dialog, { role: "alertdialog", "aria-describedby": messageId, className: "kld-dialog", children: [_jsx("div", { className: "kld-exit-icon", "aria-hidden": "true", children: confirm ? _jsx(TriangleAlert, { size: 28 }) : _jsx(Loader2, { size: 28, className: "kld-spin" }) }), _jsx(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: heading }), _jsx("p", { id: messageId, children: message }), _jsx("div", { className: "kld-dialog-actions", children: confirm ? (_jsxs(_Fragment, { children: [_jsx("button", { type: "button", className: "kld-button", autoFocus: true, onClick: props.onDismiss, children: translate("Cancel") }), _jsx("button", { type: "button", className: "kld-button is-primary", onClick: props.onConfirm, children: props.scanActive ? translate("Stop & exit") : translate("Finish & exit") })] })) : (_jsx("button", { type: "button", className: "kld-button", autoFocus: true, onClick: props.onDismiss, children: translate("Keep open") })) })] }) }) }));
}
