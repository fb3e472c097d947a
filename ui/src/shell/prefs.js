// The front end's own preferences in the web view's local storage. Every
// access is guarded: unreadable storage gives the default, an unwritable one
// keeps the change in memory.
export const ANIMATIONS_KEY = "kld-ui-animations";
export const NOTIFICATIONS_KEY = "kld-completion-notifications";
function read(key) {
    try {
        return window.localStorage.getItem(key);
    }
    catch {
        return null;
    }
}
/** On unless the stored text is exactly "off". */
export function readSwitch(key) {
    return read(key) !== "off";
}
export function writeSwitch(key, on) {
    try {
        window.localStorage.setItem(key, on ? "on" : "off");
    }
    catch {
        // Applies until the window closes.
    }
}
