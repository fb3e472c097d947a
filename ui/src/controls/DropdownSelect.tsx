// The one drop-down choice control of the interface. Built by hand: its
// placement, windowing and type-ahead are fixed by the product.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Check, ChevronDown } from "lucide-react";

export interface DropdownOption {
  value: string;
  text: string;
  disabled?: boolean;
}

export interface DropdownSelectProps {
  options: readonly DropdownOption[];
  value: string | null;
  onChange: (value: string) => void;
  disabled?: boolean;
  /** Unavailable for a moment (work in flight): refuses input but keeps the focus. */
  busy?: boolean;
  accessibleName: string;
  leadingIcon?: ReactNode;
  displayText?: string;
  hoverText?: string;
  className?: string;
}

export const ROW_PX = 32;
const EDGE_PX = 8;
const GAP_PX = 5;
const MAX_ROWS = 8;
const EXTRA_PX = 12;
const MIN_HEIGHT_PX = 24;
const TYPE_AHEAD_MS = 750;
const WINDOWING_ABOVE = 128;

interface Placement {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Texts compared for type-ahead: accents dropped, đ as d, lower case. */
export function foldText(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").replace(/[đĐ]/g, "d").toLowerCase();
}

let measureCanvas: HTMLCanvasElement | null = null;

function contentWidth(options: readonly DropdownOption[], fontFamily: string): number {
  let widest = 0;
  if (options.length <= WINDOWING_ABOVE) {
    measureCanvas ??= document.createElement("canvas");
    let context: CanvasRenderingContext2D | null = null;
    try {
      context = measureCanvas.getContext("2d");
    } catch {
      context = null;
    }
    if (context) {
      context.font = `600 12px ${fontFamily}`;
      for (const o of options) widest = Math.max(widest, context.measureText(o.text).width);
    } else {
      for (const o of options) widest = Math.max(widest, o.text.length * 7);
    }
  } else {
    for (const o of options) widest = Math.max(widest, o.text.length * 7);
  }
  return Math.min(480, 54 + Math.ceil(widest));
}

/** Where the list goes for a trigger, in the window's inner size; null when it would be under 24 px. */
export function placeList(
  trigger: { left: number; right: number; top: number; bottom: number; width: number },
  count: number,
  content: number,
  view: { width: number; height: number },
  rtl: boolean,
): Placement | null {
  const needed = Math.min(MAX_ROWS, count) * ROW_PX + EXTRA_PX;
  const below = view.height - EDGE_PX - trigger.bottom - GAP_PX;
  const above = trigger.top - 13;
  const up = below < needed && above > below;
  const height = Math.min(needed, up ? above : below);
  if (height < MIN_HEIGHT_PX) return null;
  const width = Math.max(1, Math.min(Math.max(trigger.width, content), view.width - 2 * EDGE_PX));
  let left = rtl ? trigger.right - width : trigger.left;
  left = Math.max(EDGE_PX, Math.min(left, view.width - EDGE_PX - width));
  const top = up ? trigger.top - GAP_PX - height : trigger.bottom + GAP_PX;
  return { left, top, width, height };
}

export function DropdownSelect(props: DropdownSelectProps) {
  const { options, value, onChange, accessibleName, leadingIcon, displayText, hoverText, className } = props;
  const off = props.disabled === true || options.length === 0;
  const disabled = off || props.busy === true;
  const id = useId();
  const listId = `${id}-list`;
  const triggerRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState<number | null>(null);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const typed = useRef({ text: "", at: -Infinity });
  // Where the trigger stood when the list was placed beside it.
  const anchor = useRef<{ left: number; top: number } | null>(null);

  const chosenIndex = options.findIndex((o) => o.value === String(value ?? "") && value !== null);
  const chosen = chosenIndex >= 0 ? options[chosenIndex] : null;

  const close = useCallback(() => {
    setOpen(false);
    setActive(null);
    typed.current = { text: "", at: -Infinity };
  }, []);

  const measure = useCallback((): Placement | null => {
    const trigger = triggerRef.current;
    if (!trigger) return null;
    const rect = trigger.getBoundingClientRect();
    anchor.current = { left: rect.left, top: rect.top };
    const style = window.getComputedStyle(trigger);
    const rtl = style.direction === "rtl";
    return placeList(rect, options.length, contentWidth(options, style.fontFamily || "sans-serif"), { width: window.innerWidth, height: window.innerHeight }, rtl);
  }, [options]);

  const enabledFrom = (start: number, step: 1 | -1): number | null => {
    for (let i = start; i >= 0 && i < options.length; i += step) if (!options[i].disabled) return i;
    return null;
  };

  const openOn = (index: number | null): boolean => {
    if (disabled) return false;
    const place = measure();
    if (!place) return false;
    setPlacement(place);
    setScrollTop(0);
    setActive(index);
    setOpen(true);
    return true;
  };

  const openList = () => {
    const start = chosen && !chosen.disabled ? chosenIndex : enabledFrom(0, 1);
    openOn(start);
  };

  const choose = (index: number) => {
    const option = options[index];
    close();
    if (!option || option.disabled || disabled) return;
    if (option.value !== String(value ?? "") || value === null) onChange(option.value);
  };

  // Keep the active option in view.
  useLayoutEffect(() => {
    if (!open || active === null || !placement) return;
    const list = listRef.current;
    const top = active * ROW_PX;
    const current = list ? list.scrollTop : scrollTop;
    let next = current;
    if (top < current) next = top;
    else if (top + ROW_PX > current + placement.height - 10) next = top + ROW_PX - (placement.height - 10);
    if (list && list.scrollTop !== next) list.scrollTop = next;
    if (next !== scrollTop) setScrollTop(next);
  }, [active, open, placement]);

  // Closing from outside: a press elsewhere, a scroll outside the list that
  // moved the trigger, the window's focus, a resize. A scroll's event comes
  // a frame after the scroll itself: one made just before the list opened
  // (focusing the trigger brings it into view) has left the trigger where
  // the list was placed.
  useEffect(() => {
    if (!open) return;
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (triggerRef.current?.contains(target) || listRef.current?.contains(target));
    const onPress = (event: PointerEvent | MouseEvent) => {
      if (!inside(event.target)) close();
    };
    const onScroll = (event: Event) => {
      if (event.target instanceof Node && listRef.current?.contains(event.target)) return;
      const rect = triggerRef.current?.getBoundingClientRect();
      const placed = anchor.current;
      if (rect && placed && Math.abs(rect.left - placed.left) < 0.5 && Math.abs(rect.top - placed.top) < 0.5) return;
      close();
    };
    const onResize = () => {
      const place = measure();
      if (!place) close();
      else setPlacement(place);
    };
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("scroll", onScroll, true);
    window.addEventListener("blur", close);
    window.addEventListener("resize", onResize);
    return () => {
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("blur", close);
      window.removeEventListener("resize", onResize);
    };
  }, [open, close, measure]);

  useEffect(() => {
    if (disabled && open) close();
  }, [disabled, open, close]);

  const typeAhead = (key: string) => {
    const now = Date.now();
    const previous = typed.current;
    const folded = foldText(key);
    const recent = now - previous.at <= TYPE_AHEAD_MS && previous.text !== "";
    let text = folded;
    if (recent) text = [...previous.text].every((c) => c === folded) ? folded : previous.text + folded;
    typed.current = { text, at: now };
    const from = open ? (active ?? -1) : chosenIndex;
    const search = (wanted: string): number | null => {
      for (let step = 1; step <= options.length; step++) {
        const i = (((from + step) % options.length) + options.length) % options.length;
        if (!options[i].disabled && foldText(options[i].text).startsWith(wanted)) return i;
      }
      return null;
    };
    let found = search(text);
    if (found === null && recent) {
      typed.current = { text: folded, at: now };
      found = search(folded);
    }
    if (found === null) return;
    if (open) setActive(found);
    else openOn(found);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (disabled) return;
    const key = event.key;
    if (key === "Tab") {
      if (open) close();
      return;
    }
    if (key === "Escape") {
      if (open) {
        event.preventDefault();
        event.stopPropagation();
        close();
      }
      return;
    }
    if (key === "Enter" || key === " ") {
      event.preventDefault();
      event.stopPropagation();
      if (open) {
        if (active !== null) choose(active);
        else close();
      } else openList();
      return;
    }
    const moves: Record<string, () => number | null> = {
      ArrowDown: () => {
        const from = open ? active : chosenIndex >= 0 ? chosenIndex : null;
        return from === null ? enabledFrom(0, 1) : (enabledFrom(from + 1, 1) ?? from);
      },
      ArrowUp: () => {
        const from = open ? active : chosenIndex >= 0 ? chosenIndex : null;
        return from === null ? enabledFrom(options.length - 1, -1) : (enabledFrom(from - 1, -1) ?? from);
      },
      Home: () => enabledFrom(0, 1),
      End: () => enabledFrom(options.length - 1, -1),
    };
    if (moves[key]) {
      event.preventDefault();
      const target = moves[key]();
      if (open) {
        if (target !== null) setActive(target);
      } else openOn(target);
      return;
    }
    if (key.length === 1 && key !== " " && !event.ctrlKey && !event.altKey && !event.metaKey) {
      event.preventDefault();
      typeAhead(key);
    }
  };

  const shown = displayText ?? chosen?.text ?? "—";
  const count = options.length;
  let first = 0;
  let last = count;
  if (placement && count > WINDOWING_ABOVE) {
    first = Math.max(0, Math.floor(scrollTop / ROW_PX) - 3);
    last = Math.min(count, first + Math.ceil(placement.height / ROW_PX) + 7);
  }
  const activeBuilt = open && active !== null && active >= first && active < last;
  const direction = triggerRef.current ? window.getComputedStyle(triggerRef.current).direction : "ltr";

  return (
    <>
      <button
        ref={triggerRef}
        type="button"
        role="combobox"
        className={`kld-dropdown${className ? ` ${className}` : ""}`}
        aria-label={accessibleName}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={activeBuilt ? `${id}-o${active}` : undefined}
        title={hoverText ?? chosen?.text}
        disabled={off}
        aria-disabled={disabled}
        aria-busy={props.busy === true ? true : undefined}
        onClick={() => (disabled ? undefined : open ? close() : openList())}
        onKeyDown={onKeyDown}
        onBlur={() => open && close()}
      >
        {leadingIcon}
        <span className="kld-dropdown-text" dir="auto">
          {shown}
        </span>
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open && placement
        ? createPortal(
            <div
              ref={listRef}
              id={listId}
              // The list lives at the end of the body; inside a modal dialog it is still one of the
              // dialog's layers, so the modal neither makes it inert nor takes a press in it as one outside.
              data-react-aria-top-layer=""
              role="listbox"
              aria-label={accessibleName}
              className="kld-dropdown-list kld-fade-in"
              dir={direction}
              style={{ left: placement.left, top: placement.top, width: placement.width, height: placement.height }}
              onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={(e) => e.stopPropagation()}
            >
              <div className="kld-dropdown-inner" style={{ height: count * ROW_PX }}>
                {options.slice(first, last).map((option, k) => {
                  const i = first + k;
                  return (
                    <div
                      key={`${i}:${option.value}`}
                      id={`${id}-o${i}`}
                      role="option"
                      aria-selected={i === chosenIndex}
                      aria-disabled={option.disabled === true}
                      aria-posinset={i + 1}
                      aria-setsize={count}
                      title={option.text}
                      dir="auto"
                      className={`kld-dropdown-option${i === active ? " is-active" : ""}`}
                      style={{ top: i * ROW_PX }}
                      onMouseDown={(e) => e.preventDefault()}
                      onMouseMove={() => !option.disabled && active !== i && setActive(i)}
                      onClick={() => choose(i)}
                    >
                      <span className="kld-dropdown-check" aria-hidden="true">
                        {i === chosenIndex ? <Check size={14} /> : null}
                      </span>
                      <span>{option.text}</span>
                    </div>
                  );
                })}
              </div>
            </div>,
            document.body,
          )
        : null}
    </>
  );
}

