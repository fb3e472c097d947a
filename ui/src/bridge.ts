// The page's only ways out: the program's named commands ("kld") and the
// window's eight operations ("kldWindow"), both WebKit message handlers that
// answer each message once. A command's reply is JSON text; a refusal or a
// command error arrives as a rejected promise carrying the program's text.

interface ReplyHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  __kldEvent?: (name: string, payloadJson: string) => void;
}

const host = window as unknown as BridgeWindow;

/** The page runs inside the program's window (its bridge is there). */
export function hasBridge(): boolean {
  return host.webkit?.messageHandlers?.kld !== undefined;
}

function handler(name: string): ReplyHandler {
  const found = host.webkit?.messageHandlers?.[name];
  if (!found) throw new Error("The program's bridge is not available");
  return found;
}

/** Runs one named command of the program and gives its parsed reply. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return JSON.parse(await invokeText(cmd, args)) as T;
}

/** Runs one named command of the program and gives its reply's JSON text, for a reader of its own. */
export async function invokeText(cmd: string, args: Record<string, unknown> = {}): Promise<string> {
  const text = await handler("kld").postMessage({ cmd, args });
  if (typeof text !== "string") throw new Error("The program answered without a reply text");
  return text;
}

/** One of the window's operations; anything else the program refuses. */
export type WindowOperation =
  | "dialog.open"
  | "event.listen"
  | "event.unlisten"
  | "window.minimize"
  | "window.toggle_maximize"
  | "window.is_maximized"
  | "window.start_dragging"
  | "window.internal_toggle_maximize";

export async function windowOp<T = unknown>(op: WindowOperation, args: Record<string, unknown> = {}): Promise<T> {
  const text = await handler("kldWindow").postMessage({ op, args });
  if (typeof text !== "string") throw new Error("The program answered without a reply text");
  return JSON.parse(text) as T;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<number, { event: string; listener: Listener }>();

// The program delivers events by calling this with the event's name and its
// JSON payload, for events the page listens to.
host.__kldEvent = (name: string, payloadJson: string) => {
  const payload: unknown = JSON.parse(payloadJson);
  for (const entry of listeners.values()) {
    if (entry.event === name) entry.listener(payload);
  }
};

/** Listens to an event of the program; the returned function stops listening. */
export async function listen(event: string, listener: Listener): Promise<() => Promise<void>> {
  const id = await windowOp<number>("event.listen", { event });
  listeners.set(id, { event, listener });
  return async () => {
    listeners.delete(id);
    await windowOp("event.unlisten", { event, id });
  };
}
