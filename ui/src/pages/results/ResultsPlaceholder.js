import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// What the Results page shows while its code loads, or when it cannot load.
import { Component } from "react";
import { Loader2 } from "lucide-react";
import { translate } from "../../i18n/translate";
export function ResultsPlaceholder({ scan, visible, failed, onStop }) {
    if (!visible)
        return null;
    const active = scan.state === "scanning" || scan.state === "paused" || scan.state === "cancelling";
    const stop = active || scan.source_verifying === true ? (_jsx("button", { type: "button", className: "kld-button", disabled: scan.state === "cancelling", onClick: onStop, children: translate("Stop") })) : null;
    return (_jsxs("section", { className: "kld-page kld-results-placeholder", "aria-label": translate("Results"), "data-session": scan.session, children: [failed ? (_jsx("p", { role: "alert", children: translate("Results could not load. Close and reopen the application after stopping the scan.") })) : (_jsxs("p", { role: "status", children: [_jsx(Loader2, { size: 16, className: "kld-spin", "aria-hidden": "true" }), translate("Loading results…")] })), stop] }));
}
/** Turns a failed load of the page's code into the failed placeholder. */
export class ResultsLoadBoundary extends Component {
    state = { failed: false };
    static getDerivedStateFromError() {
        return { failed: true };
    }
    render() {
        return this.state.failed ? this.props.fallback : this.props.children;
    }
}
