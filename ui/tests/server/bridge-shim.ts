// The window's two message handlers for a page in a plain browser: each
// message goes to the test through an exposed binding and is answered from
// the test's fake. A call the fake does not expect rejects and is recorded,
// so the test fails on it.
import { execFileSync, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { expect, type Page } from "@playwright/test";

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

/** One answer of the driver: its reply, or its refusal. */
export interface Answer {
  ok: boolean;
  reply?: unknown;
  error?: string;
}

/** A bridge whose commands the program's dispatcher answers, with its answers in the order they came. */
export interface ServedBridge extends Bridge {
  answers: ({ name: string } & Answer)[];
}

/**
 * The command handler answered by a `kld-inspect command --serve` child (the
 * program's own dispatcher, no window), the window operations by a fake. The
 * child ends with the page.
 */
export async function installServeBridge(page: Page, inspect: string, dataDir: string, windowOps: Fake): Promise<ServedBridge> {
  const child = spawn(inspect, ["command", "--data", dataDir, "--serve"], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map<number, (answer: Answer) => void>();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const answer = JSON.parse(line) as { id?: number | null; event?: string } & Answer;
    // What the program pushes by itself (a completion notification) answers no request.
    if (answer.event !== undefined) return;
    const resolve = answer.id === null || answer.id === undefined ? undefined : waiting.get(answer.id);
    if (!resolve) throw new Error(`kld-inspect answered an unknown request: ${line}`);
    waiting.delete(answer.id!);
    resolve(answer);
  });
  page.on("close", () => child.stdin.end());
  let next = 0;
  const bridge: ServedBridge = { calls: [], unmatched: [], answers: [] };
  await page.exposeBinding("__kldBridge", async (_source, handler: string, message: unknown) => {
    const m = (message ?? {}) as { cmd?: unknown; op?: unknown; args?: unknown };
    const args = (m.args ?? {}) as Record<string, unknown>;
    if (handler === "kld") {
      const name = String(m.cmd);
      bridge.calls.push({ handler, name, args });
      const id = ++next;
      return new Promise((resolve) => {
        waiting.set(id, (answer) => {
          bridge.answers.push({ name, ok: answer.ok, reply: answer.reply, error: answer.error });
          resolve(answer.ok ? { value: JSON.stringify(answer.reply) } : { error: answer.error ?? "" });
        });
        child.stdin.write(`${JSON.stringify({ id, command: name, args })}\n`);
      });
    }
    const name = String(m.op);
    bridge.calls.push({ handler, name, args });
    const entry = windowOps[name];
    if (entry === undefined) {
      bridge.unmatched.push(`${handler}:${name}`);
      return { error: `No scripted reply for ${name}` };
    }
    const reply = typeof entry === "function" ? await entry(args) : entry;
    return "error" in reply ? reply : { value: JSON.stringify(reply.value) };
  });
  await page.addInitScript(() => {
    const call = (window as unknown as { __kldBridge: (h: string, m: unknown) => Promise<{ value?: string; error?: string }> }).__kldBridge;
    const handler = (name: string) => ({
      postMessage: async (message: unknown) => {
        const reply = await call(name, message);
        if (reply.error !== undefined) throw new Error(reply.error);
        return reply.value;
      },
    });
    (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { kld: handler("kld"), kldWindow: handler("kldWindow") } };
  });
  return bridge;
}

/** The driver's own answer to one command, asked apart from the page by a process of its own. */
export function askDriver(inspect: string, dataDir: string, name: string): Answer {
  const out = execFileSync(inspect, ["command", "--data", dataDir, name, "{}"], { encoding: "utf8" });
  const line = out.trim().split("\n").at(-1);
  if (!line) throw new Error(`kld-inspect gave no answer to ${name}`);
  return JSON.parse(line) as Answer;
}

/**
 * The dispatcher's answer to the page's first call of `name`, once it came.
 * What the page shows is checked against this answer rather than against one
 * asked apart: other work on this machine attaches and detaches loop devices,
 * so two lists taken moments apart can each be right and still differ.
 */
export async function servedAnswer(bridge: ServedBridge, name: string): Promise<Answer> {
  await expect.poll(() => bridge.answers.some((a) => a.name === name)).toBe(true);
  return bridge.answers.find((a) => a.name === name)!;
}
