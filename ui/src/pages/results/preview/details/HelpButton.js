import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// A small help button whose popup shows while it is hovered or focused.
import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { CircleHelp } from "lucide-react";
import { popupPlace } from "./format";
export function HelpButton({ label, title, text }) {
    const [hover, setHover] = useState(false);
    const [focus, setFocus] = useState(false);
    const [dismissed, setDismissed] = useState(false);
    const [place, setPlace] = useState(null);
    const button = useRef(null);
    const popup = useRef(null);
    const open = (hover || focus) && !dismissed;
    const measure = useCallback(() => {
        const b = button.current?.getBoundingClientRect();
        const p = popup.current?.getBoundingClientRect();
        if (!b || !p)
            return;
        setPlace(popupPlace(b, p.width, p.height, window.innerWidth, window.innerHeight));
    }, []);
    useLayoutEffect(() => {
        if (!open) {
            setPlace(null);
            return;
        }
        measure();
        window.addEventListener("resize", measure);
        window.addEventListener("scroll", measure, true);
        return () => {
            window.removeEventListener("resize", measure);
            window.removeEventListener("scroll", measure, true);
        };
    }, [open, measure]);
    const id = `kld-help-${label.replace(/\W+/g, "-")}`;
    return (_jsxs(_Fragment, { children: [_jsx("button", { ref: button, type: "button", className: "kld-help-button", "aria-label": label, "aria-describedby": open ? id : undefined, onPointerEnter: () => {
                    setHover(true);
                    setDismissed(false);
                }, onPointerLeave: () => setHover(false), onFocus: () => {
                    setFocus(true);
                    setDismissed(false);
                }, onBlur: () => setFocus(false), onKeyDown: (e) => {
                    if (e.key === "Escape" && open) {
                        e.stopPropagation();
                        setDismissed(true);
                    }
                }, children: _jsx(CircleHelp, { size: 13, "aria-hidden": "true" }) }), open &&
                createPortal(_jsxs("div", { ref: popup, id: id, role: "tooltip", className: "kld-help-popup", style: { width: `min(254px, calc(100vw - 24px))`, left: place?.left ?? 0, top: place?.top ?? 0, visibility: place ? "visible" : "hidden" }, children: [_jsx("strong", { children: title }), _jsx("p", { children: text })] }), document.body)] }));
}
