// The window's operations, for the title bar and the close flow.
import { hasBridge, windowOp } from "../bridge";
export const minimizeWindow = () => windowOp("window.minimize");
export const toggleMaximize = () => windowOp("window.toggle_maximize");
export const isMaximized = () => windowOp("window.is_maximized");
/** A primary press on a drag region moves the window; a double click toggles maximise. */
export function onDragPress(event) {
    if (event.button !== 0 || !hasBridge())
        return;
    if (!(event.target instanceof Element) || !event.target.closest("[data-kld-drag-region]"))
        return;
    // The controls and the logo are not drag regions.
    if (event.target.closest("button, a, [role=combobox], .kld-logo"))
        return;
    if (event.detail === 2)
        void windowOp("window.internal_toggle_maximize").catch(() => { });
    else
        void windowOp("window.start_dragging").catch(() => { });
}
