import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The About dialog's content: the product, the maker and the support links.
import { useRef, useState } from "react";
import { Copy, Download, ExternalLink, Globe, HandCoins, LayoutGrid } from "lucide-react";
import { hasBridge } from "../bridge";
import { openProjectLink } from "../commands";
import deployment from "../deployment.json";
import { translate } from "../i18n/translate";
import { PRODUCT, VERSION } from "./TitleBar";
function LinkRow({ kind, label, icon }) {
    const [failed, setFailed] = useState(false);
    const address = deployment.links[kind];
    return (_jsxs("li", { className: "kld-about-link", children: [_jsxs("a", { href: address, target: "_blank", rel: "noreferrer noopener", onClick: (event) => {
                    if (!hasBridge())
                        return;
                    event.preventDefault();
                    setFailed(false);
                    openProjectLink(kind).catch(() => setFailed(true));
                }, children: [_jsx("span", { "aria-hidden": "true", children: icon }), _jsx("span", { children: label }), _jsx("small", { children: address }), _jsx(ExternalLink, { size: 12, "aria-hidden": "true" })] }), failed ? _jsx("p", { className: "kld-link-failed", children: translate("Could not open link. Copy the address into your browser.") }) : null] }));
}
function ReadOnlyField({ label, value, inputRef }) {
    return (_jsxs("label", { className: "kld-field", children: [_jsx("span", { children: label }), _jsx("input", { ref: inputRef, readOnly: true, value: value, onFocus: (e) => e.currentTarget.select() })] }));
}
export function AboutDialog({ onDone }) {
    const [copyStatus, setCopyStatus] = useState("");
    const account = useRef(null);
    const copy = async () => {
        try {
            await navigator.clipboard.writeText(deployment.account);
            setCopyStatus("copied");
        }
        catch {
            account.current?.focus();
            account.current?.select();
            setCopyStatus("select");
        }
    };
    return (_jsxs("div", { className: "kld-about", children: [_jsxs("div", { className: "kld-about-head", children: [_jsx("img", { src: "/favicon.png", width: 58, height: 58, alt: "" }), _jsxs("div", { children: [_jsx("strong", { children: PRODUCT }), _jsxs("div", { children: [translate("Version"), " ", VERSION] })] })] }), _jsxs("section", { "aria-label": translate("Author & contact"), children: [_jsx("h3", { children: translate("Author & contact") }), _jsxs("dl", { children: [_jsx("dt", { children: translate("Author") }), _jsx("dd", { children: deployment.maker }), _jsx("dt", { children: translate("Phone") }), _jsx("dd", { children: deployment.phone })] }), _jsx("ul", { children: _jsx(LinkRow, { kind: "website", label: translate("Website"), icon: _jsx(Globe, { size: 16 }) }) })] }), _jsxs("section", { "aria-label": translate("Application & products"), children: [_jsx("h3", { children: translate("Application & products") }), _jsxs("ul", { children: [_jsx(LinkRow, { kind: "download", label: translate("Download application"), icon: _jsx(Download, { size: 16 }) }), _jsx(LinkRow, { kind: "products", label: translate("More products"), icon: _jsx(LayoutGrid, { size: 16 }) })] })] }), _jsxs("section", { "aria-label": translate("Support development"), children: [_jsx("h3", { children: translate("Support development") }), _jsxs("div", { className: "kld-bank", children: [_jsx("h4", { children: translate("Bank transfer") }), _jsx(ReadOnlyField, { label: translate("Bank name"), value: deployment.bank }), _jsxs("div", { className: "kld-account", children: [_jsx(ReadOnlyField, { label: translate("Account number"), value: deployment.account, inputRef: account }), _jsx("button", { type: "button", className: "kld-icon-button", title: translate("Copy account number"), "aria-label": translate("Copy account number"), onClick: () => void copy(), children: _jsx(Copy, { size: 14, "aria-hidden": "true" }) })] }), _jsx(ReadOnlyField, { label: translate("Account holder"), value: deployment.holder })] }), _jsx("ul", { children: _jsx(LinkRow, { kind: "paypal", label: translate("Donate via PayPal"), icon: _jsx(HandCoins, { size: 16 }) }) }), _jsxs("figure", { className: "kld-transfer-code", children: [_jsx("div", { className: "kld-transfer-picture", role: "img", "aria-label": translate("Scan to transfer") }), _jsxs("figcaption", { children: [deployment.scheme, " \u00B7 ", deployment.bank, " \u00B7 ", translate("Scan to transfer")] })] }), _jsx("p", { className: "kld-copy-status", role: "status", "aria-live": "polite", children: copyStatus === "copied" ? translate("Account number copied") : copyStatus === "select" ? translate("Select and copy the account number") : "" })] }), _jsx("div", { className: "kld-dialog-actions", children: _jsx("button", { type: "button", className: "kld-button is-primary", onClick: onDone, children: translate("Done") }) })] }));
}
