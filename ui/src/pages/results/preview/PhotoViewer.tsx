// The expanded photo viewer: the preview's picture fitted to the window,
// turned by quarter turns from the toolbar or the arrow keys.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { RotateCcw, RotateCw, X } from "lucide-react";
import { translate, translateBackendMessage } from "../../../i18n/translate";
import { fitPicture, turn, type Fit } from "./model";
import type { PreviewPayload } from "./types";

export interface PhotoViewerProps {
  reply: PreviewPayload;
  name: string;
  onClose: () => void;
}

export function PhotoViewer({ reply, name, onClose }: PhotoViewerProps) {
  const [turns, setTurns] = useState(0);
  const [stage, setStage] = useState<Fit>({ width: 0, height: 0 });
  const [natural, setNatural] = useState<Fit>({ width: 0, height: 0 });
  const [broken, setBroken] = useState(false);
  const stageRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);

  // Focus moves to the close button and goes back where it was on closing.
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    closeRef.current?.focus();
    return () => {
      if (before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, []);

  useLayoutEffect(() => {
    const el = stageRef.current;
    if (!el) return;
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

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key === "Tab") {
      // The focus stays inside the viewer.
      const items = Array.from(dialogRef.current?.querySelectorAll<HTMLElement>("button:not([disabled])") ?? []);
      if (items.length === 0) return;
      const first = items[0]!;
      const last = items[items.length - 1]!;
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
      return;
    }
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if (e.key === "ArrowLeft") setTurns((t) => turn(t, -1));
    else if (e.key === "ArrowRight") setTurns((t) => turn(t, 1));
    else if (e.key === "0") setTurns(0);
    else return;
    e.preventDefault();
  };

  const fit = fitPicture(stage, natural, turns);
  const angle = turns * 90;
  const known = natural.width > 0 && natural.height > 0;
  return (
    <div className="kld-photo-viewer-backdrop kld-fade-in">
      <div ref={dialogRef} className="kld-photo-viewer" role="dialog" aria-modal="true" aria-label={translate("Expanded photo preview")} onKeyDown={onKeyDown}>
        <div className="kld-photo-viewer-toolbar">
          <div className="kld-photo-viewer-title">
            <strong>{name || translate("Recovered file")}</strong>
            <span>{translate("Recovered image preview")}</span>
          </div>
          <div role="group" aria-label={translate("Image rotation")} className="kld-photo-viewer-rotate">
            <button type="button" className="kld-icon-button" aria-label={translate("Rotate left")} title={translate("Rotate left 90° (←)")} onClick={() => setTurns((t) => turn(t, -1))}>
              <RotateCcw size={16} aria-hidden="true" />
            </button>
            <button type="button" className="kld-icon-button" aria-label={translate("Rotate right")} title={translate("Rotate right 90° (→)")} onClick={() => setTurns((t) => turn(t, 1))}>
              <RotateCw size={16} aria-hidden="true" />
            </button>
            <button type="button" className="kld-button" aria-label={translate("Reset view")} title={translate("Reset rotation (0)")} onClick={() => setTurns(0)}>
              {translate("Reset")}
            </button>
            <span aria-live="polite" className="kld-photo-viewer-angle">{`${angle}°`}</span>
          </div>
          <button ref={closeRef} type="button" className="kld-icon-button" aria-label={translate("Close preview")} title={translate("Close preview (Esc)")} onClick={onClose}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div ref={stageRef} className="kld-photo-viewer-stage">
          {broken ? (
            <p role="status">{translate("Unable to display this preview.")}</p>
          ) : (
            <img
              src={`data:${reply.mime};base64,${reply.data}`}
              alt={name}
              hidden={!fit}
              style={fit ? { width: `${fit.width}px`, height: `${fit.height}px`, transform: `translate(-50%, -50%) rotate(${angle}deg)` } : undefined}
              onLoad={(e) => setNatural({ width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight })}
              onError={() => setBroken(true)}
            />
          )}
        </div>
        <div className="kld-photo-viewer-footer">
          <span>
            {known ? translate("{width} × {height} px · Fit to window", { width: natural.width, height: natural.height }) : translate("Preview")}
            {reply.truncated ? ` · ${translate("Derived or truncated preview")}` : ""}
          </span>
          <span>{reply.note !== "" ? translateBackendMessage(reply.note) : translate("View only — source file is unchanged.")}</span>
          <span>{translate("← / → Rotate · 0 Reset · Esc Close")}</span>
        </div>
      </div>
    </div>
  );
}
