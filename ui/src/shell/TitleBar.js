import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The window's own title bar: brand, support link, About, Settings, the
// language picker and the three window buttons.
import { Copy, ExternalLink, Info, Minus, Settings, Square, X } from "lucide-react";
import { hasBridge } from "../bridge";
import { errorText, openProjectLink } from "../commands";
import deployment from "../deployment.json";
import { LanguagePicker } from "../i18n/LanguagePicker";
import { translate } from "../i18n/translate";
import { minimizeWindow, onDragPress, toggleMaximize } from "./windowOps";
export const PRODUCT = "Keldara";
export const VERSION = __KLD_VERSION__;
export function TitleBar(p) {
    const website = deployment.links.website;
    const run = (op, after) => {
        if (!hasBridge())
            return;
        op().then(() => after?.(), (error) => p.notify(errorText(error)));
    };
    const maxLabel = p.maximized ? translate("Restore window") : translate("Maximize");
    return (
    // Stays usable (not made inert) while a dialog is open below it.
    _jsxs("header", { className: "kld-titlebar", "data-kld-drag-region": true, "data-react-aria-top-layer": "", onMouseDown: onDragPress, children: [_jsxs("div", { className: "kld-brand", "data-kld-drag-region": true, children: [_jsx("img", { className: "kld-logo", src: "/favicon.png", width: 28, height: 28, alt: "", draggable: false }), _jsx("h1", { className: "kld-product", "data-kld-drag-region": true, children: PRODUCT }), _jsxs("span", { className: "kld-version", "data-kld-drag-region": true, children: ["v", VERSION] })] }), _jsx("div", { className: "kld-titlebar-fill", "data-kld-drag-region": true }), _jsxs("div", { className: "kld-support", children: [_jsx("span", { children: translate("Support by:") }), _jsxs("a", { href: website, target: "_blank", rel: "noreferrer noopener", onClick: (event) => {
                            if (!hasBridge())
                                return;
                            event.preventDefault();
                            openProjectLink("website").catch((error) => p.notify(errorText(error)));
                        }, children: [website.replace(/^https?:\/\//, "").replace(/\/$/, ""), _jsx(ExternalLink, { size: 12, "aria-hidden": "true" })] })] }), _jsxs("div", { className: "kld-titlebar-controls", children: [_jsx("button", { type: "button", className: "kld-tb-button", title: translate("About & support"), "aria-label": translate("About & support"), onClick: p.onAbout, children: _jsx(Info, { size: 16, "aria-hidden": "true" }) }), _jsx("button", { type: "button", className: "kld-tb-button", title: translate("Settings"), "aria-label": translate("Settings"), disabled: p.settingsLocked, onClick: p.onSettings, children: _jsx(Settings, { size: 16, "aria-hidden": "true" }) }), _jsx("span", { className: "kld-divider", "aria-hidden": "true" }), _jsx(LanguagePicker, { disabled: p.settingsLocked }), _jsx("span", { className: "kld-divider", "aria-hidden": "true" }), _jsx("button", { type: "button", className: "kld-tb-button", title: translate("Minimize"), "aria-label": translate("Minimize"), onClick: () => run(minimizeWindow), children: _jsx(Minus, { size: 16, "aria-hidden": "true" }) }), _jsx("button", { type: "button", className: "kld-tb-button", title: translate("Maximize or restore"), "aria-label": maxLabel, onClick: () => run(toggleMaximize, p.onToggled), children: p.maximized ? _jsx(Copy, { size: 14, "aria-hidden": "true" }) : _jsx(Square, { size: 14, "aria-hidden": "true" }) }), _jsx("button", { type: "button", className: "kld-tb-button kld-close", title: translate("Close"), "aria-label": translate("Close"), disabled: p.closeDisabled, onClick: p.onClose, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] })] }));
}
