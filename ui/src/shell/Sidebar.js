import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The navigation column: Scan, Results and Sessions.
import { FolderOpen, ListChecks, PanelLeftClose, PanelLeftOpen, ScanSearch } from "lucide-react";
import { translate } from "../i18n/translate";
export function Sidebar(p) {
    const collapsed = p.collapsed || p.narrow;
    const toggle = collapsed ? translate("Expand navigation") : translate("Collapse navigation");
    const items = [
        { page: "scan", text: translate("Scan"), icon: ScanSearch, disabled: p.settingsLocked },
        { page: "results", text: translate("Results"), icon: ListChecks, disabled: !p.hasSession },
        { page: "sessions", text: translate("Sessions"), icon: FolderOpen, disabled: p.settingsLocked },
    ];
    return (_jsxs("nav", { className: `kld-sidebar${collapsed ? " is-collapsed" : ""}`, "aria-label": translate("Workspace"), children: [_jsxs("div", { className: "kld-sidebar-head", children: [collapsed ? null : _jsx("span", { className: "kld-sidebar-label", children: translate("Workspace") }), p.narrow ? null : (_jsx("button", { type: "button", className: "kld-sidebar-toggle", "aria-label": toggle, title: toggle, onClick: p.onToggle, children: collapsed ? _jsx(PanelLeftOpen, { size: 16, "aria-hidden": "true" }) : _jsx(PanelLeftClose, { size: 16, "aria-hidden": "true" }) }))] }), _jsx("ul", { className: "kld-sidebar-items", children: items.map(({ page, text, icon: Icon, disabled }) => {
                    const locked = disabled && page !== "results";
                    const hover = locked ? `${text} · ${translate("Available after the scan ends")}` : text;
                    return (_jsx("li", { children: _jsxs("button", { type: "button", className: `kld-nav-item${p.shown === page ? " is-current" : ""}`, "aria-current": p.shown === page ? "page" : undefined, "aria-label": collapsed ? text : undefined, title: hover, disabled: disabled, onClick: () => p.onNavigate(page), children: [_jsx(Icon, { size: 18, "aria-hidden": "true" }), collapsed ? null : _jsx("span", { children: text }), page === "results" && p.active ? _jsx("span", { className: "kld-activity-dot", "aria-hidden": "true" }) : null] }) }, page));
                }) }), _jsx("div", { className: "kld-sidebar-picture", "aria-hidden": "true" })] }));
}
