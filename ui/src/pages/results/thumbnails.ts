// ThumbnailLoader: one thumbnail read at a time for tiles on screen, paced by
// the scan, kept in a least-recently-used cache bounded by the RAM budget.
import type { ScanState } from "../../records";

let requestCounter = 0;
/** A request id: the time in ms and a front-end-wide counter, both base 36. */
export function requestId(now: number = Date.now()): string {
  requestCounter += 1;
  return `${now.toString(36)}-${requestCounter.toString(36)}`;
}

export function isTransientReadError(text: string): boolean {
  return /lane busy|cancelled|temporarily unavailable|waits for|session changed/i.test(text);
}

export interface ThumbnailPayload {
  mime: string;
  data: string;
  truncated: boolean;
  note: string;
}

export type CacheEntry = { image: ThumbnailPayload } | { deferred: true } | { error: string };

export const DRAIN_FAILED = "Thumbnail read is still releasing the device; retry after it finishes.";

/** A payload is drawn only with an image mime and Base64 data. */
export function checkPayload(v: unknown): ThumbnailPayload | string {
  if (!v || typeof v !== "object") return "Invalid thumbnail";
  const p = v as Record<string, unknown>;
  if (typeof p.mime !== "string" || !/^image\/[a-z0-9.+-]+$/i.test(p.mime)) return "Invalid thumbnail";
  if (typeof p.data !== "string" || p.data.length === 0 || p.data.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(p.data)) return "Invalid thumbnail";
  return { mime: p.mime, data: p.data, truncated: p.truncated === true, note: typeof p.note === "string" ? p.note : "" };
}

export interface LoaderCommands {
  thumbnail(session: number, id: string, pixels: number, policy: string, cacheMb: number, request: string): Promise<unknown>;
  cancel(session: number, request: string): Promise<unknown>;
}

export interface LoaderTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

/** The gallery settings the loader reads (the settings dialog's choices). */
export interface ThumbnailSettings {
  enabled: boolean;
  size: number;
  policy: string;
  cacheMb: number;
}

export interface LoaderInputs {
  enabled: boolean;
  priority: boolean;
  inShell: boolean;
  scan: ScanState;
  settings: ThumbnailSettings;
  epoch: number;
}

interface InFlight {
  id: string;
  request: string;
  session: number;
  cancelled: boolean;
  identity: string;
}

const weightOf = (e: CacheEntry) => ("image" in e ? e.image.data.length : 256);

export class ThumbnailLoader {
  private cache = new Map<string, CacheEntry>();
  private weight = 0;
  private inFlight: InFlight | null = null;
  private holds = 0;
  private peak = 0;
  private identity = "";
  private lastRules = "";
  private timer: unknown = null;
  private running = true;
  private visible: string[] = [];
  private strictlyVisible: () => ReadonlySet<string> = () => new Set();
  private inputs: LoaderInputs;
  pending: string | null = null;
  snapshot: ReadonlyMap<string, CacheEntry> = new Map();

  constructor(
    private commands: LoaderCommands,
    private timers: LoaderTimers,
    inputs: LoaderInputs,
    private publish: () => void = () => {},
  ) {
    this.inputs = inputs;
    this.identity = this.identityOf(inputs);
    this.lastRules = this.rulesOf(inputs);
    this.timer = timers.set(() => this.tick(), 100);
  }

  private identityOf(i: LoaderInputs): string {
    return [i.scan.session, i.epoch, i.settings.size, i.scan.source_blocked].join(":");
  }
  private rulesOf(i: LoaderInputs): string {
    return [this.effectivePolicy(i), this.active(i), i.settings.cacheMb].join(":");
  }
  private active(i: LoaderInputs) {
    const s = i.scan.state;
    return s === "scanning" || s === "paused" || s === "cancelling";
  }
  effectivePolicy(i: LoaderInputs = this.inputs): string {
    return i.scan.state === "paused" && i.settings.policy !== "interactive" ? "balanced" : i.settings.policy;
  }
  allowed(i: LoaderInputs = this.inputs): boolean {
    const s = i.scan;
    if (!i.enabled || !i.inShell || s.source_blocked || i.priority || s.cache_busy || s.recovering || s.state === "cancelling") return false;
    if (this.active(i) && (s.operation !== "" || !["metadata", "search", "validate"].includes(s.phase))) return false;
    if (s.state === "scanning" && this.effectivePolicy(i) === "off") return false;
    return true;
  }
  throttled(i: LoaderInputs = this.inputs): boolean {
    const s = i.scan;
    return this.effectivePolicy(i) === "balanced" && s.state === "scanning" && s.phase === "search" && this.peak > 0 && s.read_rate < 0.65 * this.peak;
  }
  peakRate(): number {
    return this.peak;
  }
  cacheSize(): number {
    return this.cache.size;
  }

  /** Called on every redraw of the page with its current inputs. */
  update(i: LoaderInputs): void {
    this.inputs = i;
    const identity = this.identityOf(i);
    if (identity !== this.identity) {
      this.identity = identity;
      this.cancelCheck();
      this.peak = 0;
      this.cache.clear();
      this.weight = 0;
      this.pending = null;
      this.emit();
    } else this.cancelCheck();
    if (i.scan.state === "scanning" && i.scan.phase === "search" && i.scan.read_rate > 0) this.peak = Math.max(i.scan.read_rate, this.peak * 0.995);
    const rules = this.rulesOf(i);
    if (rules !== this.lastRules) {
      this.lastRules = rules;
      for (const [id, e] of [...this.cache]) if (!("image" in e)) this.remove(id);
      this.evict();
      this.emit();
    }
  }

  /** The visible set (in document order) and the strictly visible test. */
  setVisible(ids: string[], strictly: () => ReadonlySet<string>): void {
    this.visible = ids;
    this.strictlyVisible = strictly;
    this.cancelCheck();
  }

  private cancelCheck(): void {
    const f = this.inFlight;
    if (!f || f.cancelled) return;
    if (!this.allowed() || !this.visible.includes(f.id) || f.identity !== this.identity) this.cancelRequest(f);
  }

  private cancelRequest(f: InFlight): Promise<unknown> {
    f.cancelled = true;
    return this.commands.cancel(f.session, f.request).catch(() => undefined);
  }

  private remove(id: string): void {
    const old = this.cache.get(id);
    if (old) {
      this.weight -= weightOf(old);
      this.cache.delete(id);
    }
  }

  private insert(id: string, e: CacheEntry): void {
    this.remove(id);
    this.cache.set(id, e);
    this.weight += weightOf(e);
    this.evict();
    this.emit();
  }

  private evict(): void {
    const limit = this.inputs.settings.cacheMb * 1024 * 1024;
    while ((this.weight > limit || this.cache.size > 4096) && this.cache.size > 0) {
      const oldest = this.cache.keys().next().value as string;
      this.remove(oldest);
    }
  }

  private emit(): void {
    this.snapshot = new Map(this.cache);
    this.publish();
  }

  private later(ms: number): void {
    if (this.running) this.timer = this.timers.set(() => this.tick(), ms);
  }

  private tick(): void {
    this.timer = null;
    if (!this.running) return;
    if (!this.allowed() || this.inFlight || this.holds > 0) return this.later(200);
    const strict = this.strictlyVisible();
    let chosen: string | null = null;
    let touched = false;
    for (const id of this.visible) {
      if (!strict.has(id)) continue;
      const hit = this.cache.get(id);
      if (hit) {
        this.cache.delete(id);
        this.cache.set(id, hit);
        touched = true;
        continue;
      }
      chosen = id;
      break;
    }
    if (touched) this.snapshot = new Map(this.cache);
    if (chosen === null) return this.later(350);
    const i = this.inputs;
    const f: InFlight = { id: chosen, request: requestId(), session: i.scan.session, cancelled: false, identity: this.identity };
    this.inFlight = f;
    this.pending = chosen;
    this.publish();
    const usable = () => this.running && !f.cancelled && f.identity === this.identity;
    this.commands
      .thumbnail(f.session, chosen, i.settings.size, this.effectivePolicy(i), i.settings.cacheMb, f.request)
      .then(
        (reply) => {
          if (!usable()) return;
          if (reply === null) this.insert(f.id, { deferred: true });
          else {
            const p = checkPayload(reply);
            this.insert(f.id, typeof p === "string" ? { error: p } : { image: p });
          }
        },
        (e: unknown) => {
          const text = e instanceof Error ? e.message : String(e);
          if (usable() && !isTransientReadError(text)) this.insert(f.id, { error: text });
        },
      )
      .finally(() => {
        if (this.inFlight === f) this.inFlight = null;
        this.pending = null;
        this.publish();
        const s = this.inputs.scan;
        const live = s.state === "scanning";
        this.later(!live ? 100 : this.effectivePolicy() === "interactive" ? 400 : this.throttled() ? 3500 : 1600);
      });
  }

  hold(): () => void {
    this.holds += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.holds = Math.max(0, this.holds - 1);
    };
  }

  async drain(wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => this.timers.set(r, ms))): Promise<void> {
    const f = this.inFlight;
    if (f && !f.cancelled) await this.cancelRequest(f);
    for (let n = 0; n < 60 && this.inFlight; n++) await wait(100);
    if (this.inFlight) throw new Error(DRAIN_FAILED);
  }

  destroy(): void {
    this.running = false;
    if (this.timer !== null) this.timers.clear(this.timer);
    const f = this.inFlight;
    if (f && !f.cancelled) void this.cancelRequest(f);
  }
}
