import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The settings: where sessions are kept and whether they save by
// themselves, the thumbnail settings, and the completion notifications.
import { Switch } from "react-aria-components";
import { FolderOpen, Lock, RotateCcw, Zap } from "lucide-react";
import { CompactSection } from "../../controls/CompactSection";
import "../tools.css";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { displayPath, translate, translateBackendMessage } from "../../i18n/translate";
export const defaultGallery = () => ({ enabled: true, size: 256, policy: "balanced", cacheMb: 128 });
function Toggle(props) {
    return (_jsxs(Switch, { className: "kld-switch", isSelected: props.on, isDisabled: props.disabled, onChange: props.onChange, "aria-busy": props.busy || undefined, children: [_jsx("span", { className: "kld-switch-track", "aria-hidden": "true", children: _jsx("span", { className: "kld-switch-thumb" }) }), translate(props.label)] }));
}
export function SettingsContent(props) {
    const s = props.settings;
    const storageOff = props.locked || props.operationBusy || props.pendingAutosave !== null || s === null;
    const autosave = props.pendingAutosave ?? s?.autosave ?? true;
    const g = props.gallery;
    const set = (over) => props.onGallery({ ...g, ...over });
    return (_jsxs("div", { className: "kld-confirm kld-settings", children: [props.locked ? (_jsxs("p", { className: "kld-note", children: [_jsx(Lock, { size: 16, "aria-hidden": "true" }), translate("Settings are read-only until the scan ends.")] })) : null, _jsxs("section", { "aria-label": translate("Storage"), className: "kld-settings-group", "data-entrance": "settings-group", children: [_jsx("h3", { children: translate("Storage") }), _jsxs("div", { className: "kld-tool-row", children: [_jsx("span", { children: translate("Cache folder") }), _jsx("span", { className: "kld-clip", dir: "auto", title: s ? s.folder : undefined, children: s ? displayPath(s.folder) : translate("Resolving user cache folder…") }), _jsx("span", { className: "kld-spacer" }), _jsxs("button", { type: "button", className: "kld-button", disabled: storageOff, onClick: props.onBrowse, children: [_jsx(FolderOpen, { size: 16, "aria-hidden": "true" }), translate("Browse")] }), _jsxs("button", { type: "button", className: "kld-button", disabled: storageOff, onClick: props.onDefault, children: [_jsx(RotateCcw, { size: 16, "aria-hidden": "true" }), translate("Use default folder")] })] }), _jsx(Toggle, { label: "Auto-save scan sessions", on: autosave, disabled: storageOff, busy: props.pendingAutosave !== null, onChange: props.onAutosave }), s?.warning ? _jsx("p", { className: "kld-warning-line", children: translateBackendMessage(s.warning) }) : null, props.settingsError ? (_jsx("p", { className: "kld-dialog-error", role: "alert", children: translateBackendMessage(props.settingsError) })) : null] }), _jsxs("section", { "aria-label": translate("Photo gallery & preview"), className: "kld-settings-group", "data-entrance": "settings-group", children: [_jsx("h3", { children: translate("Photo gallery & preview") }), _jsx(Toggle, { label: "Show thumbnails in Grid view", on: g.enabled, disabled: props.locked, onChange: (enabled) => set({ enabled }) }), _jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("Thumbnail size") }), _jsx(DropdownSelect, { accessibleName: translate("Thumbnail size"), disabled: props.locked, value: String(g.size), options: [
                                    { value: "160", text: translate("Small") },
                                    { value: "256", text: translate("Medium") },
                                    { value: "512", text: translate("Large") },
                                ], onChange: (v) => set({ size: Number(v) }) })] })] }), _jsx(CompactSection, { icon: _jsx(Zap, { size: 16 }), title: "Advanced performance", note: translate("Thumbnail settings"), children: _jsxs("div", { className: "kld-tool-fields", children: [_jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("During scan") }), _jsx(DropdownSelect, { accessibleName: translate("During scan"), disabled: props.locked, value: g.policy, options: [
                                        { value: "cache", text: translate("Cache only (fastest scan)") },
                                        { value: "balanced", text: translate("Balanced") },
                                        { value: "interactive", text: translate("Prioritize browsing") },
                                        { value: "off", text: translate("Disable thumbnails") },
                                    ], onChange: (v) => set({ policy: v }) })] }), _jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("Thumbnail RAM cache") }), _jsx(DropdownSelect, { accessibleName: translate("Thumbnail RAM cache"), disabled: props.locked, value: String(g.cacheMb), options: [64, 128, 256, 512].map((n) => ({ value: String(n), text: `${n} MiB` })), onChange: (v) => set({ cacheMb: Number(v) }) })] })] }) }), _jsxs("section", { "aria-label": translate("Notifications"), className: "kld-settings-group", "data-entrance": "settings-group", children: [_jsx("h3", { children: translate("Notifications") }), _jsx(Toggle, { label: "Scan & recovery completion sound and notifications", on: props.notifications, disabled: props.locked, onChange: props.onNotifications })] }), _jsx("div", { className: "kld-dialog-actions", children: _jsx("button", { type: "button", className: "kld-button is-primary", onClick: props.onDone, children: translate("Done") }) })] }));
}
