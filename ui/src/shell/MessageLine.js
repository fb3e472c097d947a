import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The workspace's one message line: the newest text wins, no queue, no timer.
import { Info } from "lucide-react";
import { translate, translateBackendMessage } from "../i18n/translate";
export function MessageLine({ message, cacheStatus, floating, onDismiss }) {
    const cls = `kld-message${floating ? " is-floating" : ""}`;
    if (message !== "") {
        return (_jsxs("div", { className: cls, role: "status", children: [_jsx(Info, { size: 16, "aria-hidden": "true" }), _jsx("span", { className: "kld-message-text", children: translateBackendMessage(message) }), _jsx("button", { type: "button", className: "kld-button", onClick: onDismiss, children: translate("Dismiss") })] }));
    }
    if (cacheStatus !== "") {
        return (_jsxs("div", { className: cls, role: "status", children: [_jsx(Info, { size: 16, "aria-hidden": "true" }), _jsx("span", { className: "kld-message-text", children: translateBackendMessage(cacheStatus) })] }));
    }
    return _jsx("div", { className: "kld-message-empty", role: "status" });
}
