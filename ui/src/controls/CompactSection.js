import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
import { Button, Disclosure, DisclosurePanel, Heading } from "react-aria-components";
import { ChevronDown } from "lucide-react";
import { translate } from "../i18n/translate";
export function CompactSection({ icon, title, note, children }) {
    return (_jsxs(Disclosure, { className: "kld-section", children: [_jsx(Heading, { level: 3, className: "kld-section-heading", children: _jsxs(Button, { slot: "trigger", className: "kld-section-summary", children: [_jsx("span", { "aria-hidden": "true", children: icon }), _jsx("span", { className: "kld-section-title", children: translate(title) }), note ? (_jsx("small", { className: "kld-section-note", title: note, children: note })) : null, _jsx(ChevronDown, { className: "kld-section-chevron", size: 14, "aria-hidden": "true" })] }) }), _jsx(DisclosurePanel, { className: "kld-section-panel", children: children })] }));
}
