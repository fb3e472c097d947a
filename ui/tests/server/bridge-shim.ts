// The window's two message handlers for a page in a plain browser: each
// message goes to the test through an exposed binding and is answered from
// the test's fake. A call the fake does not expect rejects and is recorded,
// so the test fails on it.
import type { Page } from "@playwright/test";

export type Reply = { value: unknown } | { error: string };
export type Fake = Record<string, Reply | ((args: Record<string, unknown>) => Reply | Promise<Reply>)>;

export interface Bridge {
  calls: { handler: string; name: string; args: Record<string, unknown> }[];
  unmatched: string[];
}

export async function installBridge(page: Page, commands: Fake, windowOps: Fake = {}): Promise<Bridge> {
  const bridge: Bridge = { calls: [], unmatched: [] };
  await page.exposeBinding("__kldBridge", async (_source, handler: string, message: unknown) => {
    const m = (message ?? {}) as { cmd?: unknown; op?: unknown; args?: unknown };
    const name = String(handler === "kld" ? m.cmd : m.op);
    const args = (m.args ?? {}) as Record<string, unknown>;
    bridge.calls.push({ handler, name, args });
    const table = handler === "kld" ? commands : windowOps;
    const entry = table[name];
    if (entry === undefined) {
      bridge.unmatched.push(`${handler}:${name}`);
      return { error: `No scripted reply for ${name}` };
    }
    const reply = typeof entry === "function" ? await entry(args) : entry;
    return "error" in reply ? reply : { value: JSON.stringify(reply.value) };
  });
  await page.addInitScript(() => {
    const call = (window as unknown as { __kldBridge: (h: string, m: unknown) => Promise<{ value?: string; error?: string }> })
      .__kldBridge;
    const handler = (name: string) => ({
      postMessage: async (message: unknown) => {
        const reply = await call(name, message);
        if (reply.error !== undefined) throw new Error(reply.error);
        return reply.value;
      },
    });
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: { kld: handler("kld"), kldWindow: handler("kldWindow") },
    };
  });
  return bridge;
}
