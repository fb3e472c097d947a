// The page's only ways out: the program's named commands ("kld") and the
// window's eight operations ("kldWindow"), both WebKit message handlers that
// answer each message once. A command's reply is JSON text; a refusal or a
// command error arrives as a rejected promise carrying the program's text.
const host = window;
/** The page runs inside the program's window (its bridge is there). */
export function hasBridge() {
    return host.webkit?.messageHandlers?.kld !== undefined;
}
function handler(name) {
    const found = host.webkit?.messageHandlers?.[name];
    if (!found)
        throw new Error("The program's bridge is not available");
    return found;
}
/** Runs one named command of the program and gives its parsed reply. */
export async function invoke(cmd, args = {}) {
    const text = await handler("kld").postMessage({ cmd, args });
    if (typeof text !== "string")
        throw new Error("The program answered without a reply text");
    return JSON.parse(text);
}
export async function windowOp(op, args = {}) {
    const text = await handler("kldWindow").postMessage({ op, args });
    if (typeof text !== "string")
        throw new Error("The program answered without a reply text");
    return JSON.parse(text);
}
const listeners = new Map();
// The program delivers events by calling this with the event's name and its
// JSON payload, for events the page listens to.
host.__kldEvent = (name, payloadJson) => {
    const payload = JSON.parse(payloadJson);
    for (const entry of listeners.values()) {
        if (entry.event === name)
            entry.listener(payload);
    }
};
/** Listens to an event of the program; the returned function stops listening. */
export async function listen(event, listener) {
    const id = await windowOp("event.listen", { event });
    listeners.set(id, { event, listener });
    return async () => {
        listeners.delete(id);
        await windowOp("event.unlisten", { event, id });
    };
}
