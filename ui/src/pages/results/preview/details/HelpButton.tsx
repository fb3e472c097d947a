// A small help button whose popup shows while it is hovered or focused.
import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { CircleHelp } from "lucide-react";
import { popupPlace } from "./format";

export function HelpButton({ label, title, text }: { label: string; title: string; text: string }) {
  const [hover, setHover] = useState(false);
  const [focus, setFocus] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const open = (hover || focus) && !dismissed;

  const measure = useCallback(() => {
    const b = button.current?.getBoundingClientRect();
    const p = popup.current?.getBoundingClientRect();
    if (!b || !p) return;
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
  return (
    <>
      <button
        ref={button}
        type="button"
        className="kld-help-button"
        aria-label={label}
        aria-describedby={open ? id : undefined}
        onPointerEnter={() => {
          setHover(true);
          setDismissed(false);
        }}
        onPointerLeave={() => setHover(false)}
        onFocus={() => {
          setFocus(true);
          setDismissed(false);
        }}
        onBlur={() => setFocus(false)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && open) {
            e.stopPropagation();
            setDismissed(true);
          }
        }}
      >
        <CircleHelp size={13} aria-hidden="true" />
      </button>
      {open &&
        createPortal(
          <div
            ref={popup}
            id={id}
            role="tooltip"
            className="kld-help-popup kld-fade-in"
            style={{ width: `min(254px, calc(100vw - 24px))`, left: place?.left ?? 0, top: place?.top ?? 0, visibility: place ? "visible" : "hidden" }}
          >
            <strong>{title}</strong>
            <p>{text}</p>
          </div>,
          document.body,
        )}
    </>
  );
}
