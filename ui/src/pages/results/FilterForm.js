import { jsx as _jsx, Fragment as _Fragment, jsxs as _jsxs } from "react/jsx-runtime";
// The filter form: statuses, file formats, the size, modified and date-taken
// rules; it edits a working copy and applies it on submit.
import { useMemo, useRef, useState } from "react";
import { X } from "lucide-react";
import { translate } from "../../i18n/translate";
import { OPERATORS, STATUSES, UNITS, defaultFilter, filterValid, ruleValidity, toggleStatus } from "./filter";
function RuleGroup({ name, title, rule, kind, unit, onChange, onUnit }) {
    const v = ruleValidity(rule, kind, unit);
    const between = rule.operator === "Between";
    const field = (which, label) => kind === "size" ? (_jsx("input", { className: "kld-input", inputMode: "decimal", maxLength: 36, placeholder: "0", "aria-label": label, "aria-invalid": which === "first" ? v.firstInvalid : v.lastInvalid, value: rule[which], onChange: (e) => onChange({ ...rule, [which]: e.target.value }) })) : (_jsx("input", { type: "date", className: "kld-input", "aria-label": label, "aria-invalid": which === "first" ? v.firstInvalid : v.lastInvalid, value: rule[which], onChange: (e) => onChange({ ...rule, [which]: e.target.value }) }));
    return (_jsxs("div", { role: "group", "aria-label": translate(name), className: "kld-filter-rule", children: [_jsx("h3", { title: title, children: translate(name) }), _jsx("select", { "aria-label": `${translate(name)} · ${translate("Filters")}`, value: rule.operator, onChange: (e) => onChange({ operator: e.target.value, first: rule.first, last: "" }), children: OPERATORS.map((o) => (_jsx("option", { value: o, children: o === "Between" ? translate("Between") : o }, o))) }), between ? (_jsxs(_Fragment, { children: [field("first", `${translate(name)} · ${translate("From")}`), _jsx("span", { "aria-hidden": "true", children: "\u2013" }), field("last", `${translate(name)} · ${translate("To")}`)] })) : (field("first", translate(name))), kind === "size" && onUnit ? (_jsx("select", { "aria-label": translate("Size unit"), value: unit, onChange: (e) => onUnit(e.target.value), children: UNITS.map((u) => (_jsx("option", { value: u, children: translate(u) }, u))) })) : null] }));
}
function ExtensionPicker({ chosen, all, compare, onChange }) {
    const [text, setText] = useState("");
    const [open, setOpen] = useState(false);
    const [active, setActive] = useState(0);
    const field = useRef(null);
    const wrap = useRef(null);
    const needle = text.trim().replace(/^\./, "").toLocaleLowerCase();
    const options = useMemo(() => {
        const set = new Set([...all, ...chosen]);
        return [...set].sort(compare).filter((e) => !chosen.includes(e) && e.includes(needle));
    }, [all, chosen, compare, needle]);
    const add = (ext) => {
        onChange([...chosen, ext]);
        setText("");
        setActive(0);
        field.current?.focus();
    };
    return (_jsxs("div", { className: "kld-ext-picker", ref: wrap, onBlur: (e) => {
            if (!wrap.current?.contains(e.relatedTarget))
                setOpen(false);
        }, children: [_jsx("h3", { children: translate("File formats") }), _jsx("button", { type: "button", "aria-pressed": chosen.length === 0, onClick: () => onChange([]), children: translate("All") }), chosen.map((ext) => (_jsxs("span", { className: "kld-tag", children: [ext, _jsx("button", { type: "button", "aria-label": translate("Delete {name}", { name: ext }), onClick: () => onChange(chosen.filter((c) => c !== ext)), children: _jsx(X, { size: 12, "aria-hidden": "true" }) })] }, ext))), _jsx("input", { ref: field, role: "combobox", className: "kld-input", "aria-label": translate("File formats"), "aria-expanded": open, "aria-controls": "kld-ext-options", placeholder: translate("Search"), value: text, onFocus: () => setOpen(true), onChange: (e) => {
                    setText(e.target.value);
                    setOpen(true);
                    setActive(0);
                }, onKeyDown: (e) => {
                    if (e.nativeEvent.isComposing)
                        return;
                    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                        e.preventDefault();
                        if (!open) {
                            setOpen(true);
                            setActive(0);
                        }
                        else
                            setActive((a) => Math.min(Math.max(0, options.length - 1), Math.max(0, a + (e.key === "ArrowDown" ? 1 : -1))));
                    }
                    else if (e.key === "Enter") {
                        e.preventDefault();
                        if (open && options[active] !== undefined)
                            add(options[active]);
                        else
                            setOpen(true);
                    }
                    else if (e.key === "Escape" && open) {
                        e.stopPropagation();
                        setOpen(false);
                    }
                    else if (e.key === "Backspace" && text === "" && chosen.length)
                        onChange(chosen.slice(0, -1));
                } }), open ? (_jsx("ul", { id: "kld-ext-options", role: "listbox", "aria-label": translate("File formats"), className: "kld-listbox", children: options.length === 0 ? (_jsx("li", { role: "presentation", children: translate("No matching formats") })) : (options.map((ext, i) => (_jsxs("li", { role: "option", "aria-selected": i === active, ref: (el) => {
                        if (el && i === active)
                            el.scrollIntoView?.({ block: "nearest" });
                    }, onPointerMove: () => setActive(i), onMouseDown: (e) => e.preventDefault(), onClick: () => add(ext), children: [ext, " ", _jsx("span", { "aria-hidden": "true", children: "+" })] }, ext)))) })) : null] }));
}
export function FilterForm(p) {
    const [work, setWork] = useState(() => structuredClone(p.applied));
    const valid = filterValid(work);
    return (_jsxs("form", { id: "advanced-filters", "aria-label": translate("Filters"), className: "kld-filter-form", onSubmit: (e) => {
            e.preventDefault();
            if (valid)
                p.onApply(work);
        }, children: [_jsxs("div", { className: "kld-filter-head", children: [_jsx("h3", { children: translate("Status") }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close dialog"), onClick: p.onClose, children: _jsx(X, { size: 14, "aria-hidden": "true" }) })] }), _jsxs("div", { role: "group", "aria-label": translate("Filter by status"), className: "kld-status-tags", children: [_jsx("button", { type: "button", "aria-pressed": work.statuses.length === 0, onClick: () => setWork({ ...work, statuses: [] }), children: translate("All statuses") }), STATUSES.map((s) => (_jsx("button", { type: "button", "aria-pressed": work.statuses.includes(s), onClick: () => setWork({ ...work, statuses: toggleStatus(work.statuses, s) }), children: translate(s) }, s)))] }), _jsx(ExtensionPicker, { chosen: work.extensions, all: p.extensions, compare: p.compare, onChange: (extensions) => setWork({ ...work, extensions }) }), _jsx(RuleGroup, { name: "Size", title: translate("Size"), rule: work.size, kind: "size", unit: work.unit, onChange: (size) => setWork({ ...work, size }), onUnit: (unit) => setWork({ ...work, unit }) }), _jsx(RuleGroup, { name: "Modified", title: translate("Modified"), rule: work.modified, kind: "date", onChange: (modified) => setWork({ ...work, modified }) }), _jsx(RuleGroup, { name: "Date taken", title: translate("Recovered EXIF dates are camera-local; missing dates stay unknown. Save session to persist metadata."), rule: work.taken, kind: "date", onChange: (taken) => setWork({ ...work, taken }) }), _jsxs("div", { className: "kld-filter-foot", children: [_jsx("button", { type: "button", className: "kld-button", onClick: () => setWork(defaultFilter()), children: translate("Reset") }), _jsx("button", { type: "submit", className: "kld-button kld-primary", disabled: !valid, children: translate("Apply filters") })] })] }));
}
