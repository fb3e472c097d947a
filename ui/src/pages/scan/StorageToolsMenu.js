import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The storage tools: a button that opens a panel of the offered tools in
// their two groups, each enabled when the visible selection qualifies.
import { useEffect, useRef, useState } from "react";
import { Activity, ChevronDown, Copy, FileSearch, SearchCode, Wrench } from "lucide-react";
import { translate } from "../../i18n/translate";
import { toolGroups, toolOffered, toolQualifies } from "./model";
const icons = { health: Activity, ext: FileSearch, lost: SearchCode, imaging: Copy };
export function StorageToolsMenu(props) {
    const [open, setOpen] = useState(false);
    const root = useRef(null);
    const button = useRef(null);
    const groups = toolGroups
        .map((g) => ({ ...g, entries: g.entries.filter((e) => toolOffered(e.kind, props.offers)) }))
        .filter((g) => g.entries.length > 0);
    useEffect(() => {
        if (props.busy)
            setOpen(false);
    }, [props.busy]);
    useEffect(() => {
        if (!open)
            return;
        const onPress = (e) => {
            if (root.current && !root.current.contains(e.target))
                setOpen(false);
        };
        document.addEventListener("pointerdown", onPress, true);
        return () => document.removeEventListener("pointerdown", onPress, true);
    }, [open]);
    if (groups.length === 0)
        return null;
    return (_jsxs("div", { className: "kld-tools", ref: root, onKeyDown: (e) => {
            if (e.key === "Escape" && open) {
                e.stopPropagation();
                setOpen(false);
                button.current?.focus();
            }
        }, onBlur: (e) => {
            if (open && e.relatedTarget instanceof Node && !root.current?.contains(e.relatedTarget))
                setOpen(false);
        }, children: [_jsxs("button", { ref: button, type: "button", className: "kld-button", "aria-expanded": open, "aria-controls": open ? "kld-tools-panel" : undefined, disabled: props.busy, onClick: () => setOpen((o) => !o), children: [_jsx(Wrench, { size: 16, "aria-hidden": "true" }), translate("Storage tools"), _jsx(ChevronDown, { size: 14, "aria-hidden": "true" })] }), open ? (_jsxs("div", { className: "kld-tools-panel", id: "kld-tools-panel", children: [props.selection === null ? _jsx("p", { className: "kld-tools-hint", children: translate("Select a source to use these tools.") }) : null, groups.map((g) => {
                        const name = translate(g.group);
                        const headingId = `kld-tools-${g.group.replace(/\W+/g, "-")}`;
                        return (_jsxs("div", { role: "group", "aria-labelledby": headingId, className: "kld-tools-group", children: [_jsx("div", { className: "kld-tools-heading", id: headingId, children: name }), g.entries.map((e) => {
                                    const Icon = icons[e.kind];
                                    return (_jsxs("button", { type: "button", className: "kld-tools-entry", disabled: props.busy || !toolQualifies(e.kind, props.selection), onClick: () => {
                                            setOpen(false);
                                            props.onTool(e.kind);
                                        }, children: [_jsx(Icon, { size: 16, "aria-hidden": "true" }), translate(e.label)] }, e.kind));
                                })] }, g.group));
                    })] })) : null] }));
}
