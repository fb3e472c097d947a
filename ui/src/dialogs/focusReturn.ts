// Where the focus goes when a tool dialog closes: back to the control that
// held it when the dialog opened or, when that control left with the menu
// panel it sat in, to that menu's button. Shared by the storage tools'
// dialogs.
import { useEffect, useState } from "react";

const MAX_FRAMES = 30;

interface Opener {
  control: HTMLElement;
  menu: HTMLElement | null;
}

/** The focused control and its menu's button, read while the opener is still in the page. */
export function currentOpener(doc: Document = document): Opener | null {
  const control = doc.activeElement;
  if (!(control instanceof HTMLElement) || control === doc.body) return null;
  const menu = control.closest(".kld-tools")?.querySelector<HTMLElement>(":scope > button") ?? null;
  return { control, menu: menu === control ? null : menu };
}

function usable(element: HTMLElement | null): element is HTMLElement {
  return element !== null && element.isConnected && !(element as HTMLButtonElement).disabled;
}

/** Gives the focus back when the dialog closes, unless something else took it meanwhile. */
export function returnFocus(opener: Opener | null): void {
  if (!opener) return;
  const doc = opener.control.ownerDocument;
  let frames = 0;
  const attempt = () => {
    const active = doc.activeElement;
    if (active !== null && active !== doc.body && active.isConnected) return;
    const target = opener.control.isConnected ? opener.control : opener.menu;
    if (target === null || !target.isConnected) return;
    // The shell may still hold the control disabled for a frame or two after the dialog left.
    if (usable(target)) {
      target.focus();
      if (doc.activeElement === target) return;
    }
    if (++frames < MAX_FRAMES) window.requestAnimationFrame(attempt);
  };
  // The dialog's own effects end after this one (a parent's cleanup runs
  // before its children's): until its modal frame has let go of the page
  // behind it, nothing there takes the focus.
  queueMicrotask(attempt);
}

/** Remembers the opener at the dialog's first render and gives the focus back at its end. */
export function useFocusReturn(): void {
  const [opener] = useState(() => currentOpener());
  useEffect(() => () => returnFocus(opener), [opener]);
}
