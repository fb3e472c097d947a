import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The expanded photo viewer: the preview's picture fitted to the window,
// turned by quarter turns from the toolbar or the arrow keys.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { RotateCcw, RotateCw, X } from "lucide-react";
import { displayPath, translate } from "../../../i18n/translate";
import { fitPicture, turn } from "./model";
export function PhotoViewer({ reply, name, onClose }) {
    const [turns, setTurns] = useState(0);
    const [stage, setStage] = useState({ width: 0, height: 0 });
    const [natural, setNatural] = useState({ width: 0, height: 0 });
    const [broken, setBroken] = useState(false);
    const stageRef = useRef(null);
    const closeRef = useRef(null);
    const dialogRef = useRef(null);
    // Focus moves to the close button and goes back where it was on closing.
    useEffect(() => {
        const before = document.activeElement;
        closeRef.current?.focus();
        return () => {
            if (before && before.isConnected)
                before.focus({ preventScroll: true });
        };
    }, []);
    useLayoutEffect(() => {
        const el = stageRef.current;
        if (!el)
            return;
        const measure = () => {
            const style = getComputedStyle(el);
            const padX = parseFloat(style.paddingLeft || "0") + parseFloat(style.paddingRight || "0");
            const padY = parseFloat(style.paddingTop || "0") + parseFloat(style.paddingBottom || "0");
            setStage({ width: el.clientWidth - (padX || 0), height: el.clientHeight - (padY || 0) });
        };
        measure();
        if (typeof ResizeObserver === "undefined") {
            window.addEventListener("resize", measure);
            return () => window.removeEventListener("resize", measure);
        }
        const observer = new ResizeObserver(measure);
        observer.observe(el);
        return () => observer.disconnect();
    }, []);
    const onKeyDown = (e) => {
        if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onClose();
            return;
        }
        if (e.key === "Tab") {
            // The focus stays inside the viewer.
            const items = Array.from(dialogRef.current?.querySelectorAll("button:not([disabled])") ?? []);
            if (items.length === 0)
                return;
            const first = items[0];
            const last = items[items.length - 1];
            if (e.shiftKey && document.activeElement === first) {
                e.preventDefault();
                last.focus();
            }
            else if (!e.shiftKey && document.activeElement === last) {
                e.preventDefault();
                first.focus();
            }
            return;
        }
        if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey)
            return;
        if (e.key === "ArrowLeft")
            setTurns((t) => turn(t, -1));
        else if (e.key === "ArrowRight")
            setTurns((t) => turn(t, 1));
        else if (e.key === "0")
            setTurns(0);
        else
            return;
        e.preventDefault();
    };
    const fit = fitPicture(stage, natural, turns);
    const angle = turns * 90;
    const known = natural.width > 0 && natural.height > 0;
    return (_jsx("div", { className: "kld-photo-viewer-backdrop", children: _jsxs("div", { ref: dialogRef, className: "kld-photo-viewer", role: "dialog", "aria-modal": "true", "aria-label": translate("Expanded photo preview"), onKeyDown: onKeyDown, children: [_jsxs("div", { className: "kld-photo-viewer-toolbar", children: [_jsxs("div", { className: "kld-photo-viewer-title", children: [_jsx("strong", { children: name || translate("Recovered file") }), _jsx("span", { children: translate("Recovered image preview") })] }), _jsxs("div", { role: "group", "aria-label": translate("Image rotation"), className: "kld-photo-viewer-rotate", children: [_jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Rotate left"), title: translate("Rotate left 90° (←)"), onClick: () => setTurns((t) => turn(t, -1)), children: _jsx(RotateCcw, { size: 16, "aria-hidden": "true" }) }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Rotate right"), title: translate("Rotate right 90° (→)"), onClick: () => setTurns((t) => turn(t, 1)), children: _jsx(RotateCw, { size: 16, "aria-hidden": "true" }) }), _jsx("button", { type: "button", className: "kld-button", "aria-label": translate("Reset view"), title: translate("Reset rotation (0)"), onClick: () => setTurns(0), children: translate("Reset") }), _jsx("span", { "aria-live": "polite", className: "kld-photo-viewer-angle", children: `${angle}°` })] }), _jsx("button", { ref: closeRef, type: "button", className: "kld-icon-button", "aria-label": translate("Close preview"), title: translate("Close preview (Esc)"), onClick: onClose, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsx("div", { ref: stageRef, className: "kld-photo-viewer-stage", children: broken ? (_jsx("p", { role: "status", children: translate("Unable to display this preview.") })) : (_jsx("img", { src: `data:${reply.mime};base64,${reply.data}`, alt: name, hidden: !fit, style: fit ? { width: `${fit.width}px`, height: `${fit.height}px`, transform: `translate(-50%, -50%) rotate(${angle}deg)` } : undefined, onLoad: (e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight }), onError: () => setBroken(true) })) }), _jsxs("div", { className: "kld-photo-viewer-footer", children: [_jsxs("span", { children: [known ? translate("{width} × {height} px · Fit to window", { width: natural.width, height: natural.height }) : translate("Preview"), reply.truncated ? ` · ${translate("Derived or truncated preview")}` : ""] }), _jsx("span", { children: reply.note !== "" ? displayPath(reply.note) : translate("View only — source file is unchanged.") }), _jsx("span", { children: translate("← / → Rotate · 0 Reset · Esc Close") })] })] }) }));
}
