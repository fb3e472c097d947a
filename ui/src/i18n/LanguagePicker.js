import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The title bar's language choice.
import { useState } from "react";
import { Languages } from "lucide-react";
import { DropdownSelect } from "../controls/DropdownSelect";
import { languageOptions, languageRow } from "./languages";
import { setLanguage, translate } from "./translate";
import { useLanguage } from "./useLanguage";
const options = languageOptions.map((o) => ({ value: o.id, text: o.name }));
export function LanguagePicker({ disabled }) {
    const id = useLanguage();
    const [switching, setSwitching] = useState(false);
    const [failed, setFailed] = useState(false);
    const name = languageRow(id).name;
    const unavailable = `${translate("Language")}: ${translate("Unavailable")}`;
    const hover = disabled ? translate("Available after the scan ends") : failed ? unavailable : name;
    const choose = async (value) => {
        if (value === id || disabled || switching)
            return;
        setSwitching(true);
        setFailed(false);
        const applied = await setLanguage(value);
        if (!applied)
            setFailed(true);
        setSwitching(false);
    };
    return (_jsxs("span", { className: `kld-language${failed ? " is-failed" : ""}`, children: [_jsx(DropdownSelect, { options: options, value: id, onChange: (v) => void choose(v), disabled: disabled, busy: switching, accessibleName: translate("Language"), leadingIcon: _jsx(Languages, { size: 17, "aria-hidden": "true" }), displayText: name, hoverText: hover }), failed ? (_jsx("span", { role: "alert", className: "kld-visually-hidden", children: unavailable })) : null] }));
}
