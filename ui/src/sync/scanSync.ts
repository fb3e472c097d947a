// The interface's one poll loop: reads the scan state every 500 ms, keeps the
// interface's copy of it and mirrors the session's candidate rows into a
// list that is published anew on every change. Framework-free: the commands,
// the timers and the shell's side are handed in.
import { errorText } from "../errors";
import { defaultScanState, type CandidateChange, type CandidateRow, type ScanState, type Source } from "../records";
import { stampList } from "./lineage";

export const POLL_MS = 500;
export const PAGE_ROWS = 4000;
export const PAGES_PER_TICK = 4;
export const UPDATE_CALLS_PER_TICK = 4;

export interface SyncCommands {
  getScanState(): Promise<ScanState>;
  listCandidates(session: number, start: number, limit: number): Promise<CandidateRow[]>;
  listCandidateUpdates(session: number, since: number): Promise<[number, CandidateChange[]]>;
  cancelScan(): Promise<unknown>;
}

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** What the loop asks of and tells the shell. */
export interface SyncHost {
  chosenPage(): string;
  showResults(): void;
  setResultSource(source: Source, mode: string): void;
  showOpeningOverlay(path: string): void;
  closeOpeningOverlay(): void;
  notify(text: string): void;
  log(text: string): void;
}

export interface CandidateBuffer {
  session: number;
  revision: number;
  items: CandidateRow[];
  dirty: boolean;
}

export interface SyncSnapshot {
  state: ScanState;
  candidates: readonly CandidateRow[];
  loadingTarget: number | null;
  loadedCount: number;
}

class TickFailure extends Error {}

/**
 * One string for each text the rows repeat: a session's rows share a few
 * kinds, states and details, and their folders' names and many of their
 * dates, but each parsed row holds copies of its own. Rows are given the
 * shared ones as they are stored, so the copies go. At most HELD texts are
 * kept; texts met after that stay the row's own.
 */
class SharedTexts {
  private static readonly HELD = 1 << 16;
  private readonly held = new Map<string, string>();

  of(text: string): string {
    const shared = this.held.get(text);
    if (shared !== undefined) return shared;
    if (this.held.size < SharedTexts.HELD) this.held.set(text, text);
    return text;
  }

  /** The row with its repeated texts shared. */
  share(row: CandidateRow): CandidateRow {
    row.kind = this.of(row.kind);
    row.status = this.of(row.status);
    row.deletion = this.of(row.deletion);
    for (const key of ["detail", "physical_view", "created", "modified"] as const) {
      const v = row[key];
      if (typeof v === "string") row[key] = this.of(v);
    }
    const folders = row.folders;
    for (let i = 0; i < folders.length; i++) folders[i] = this.of(folders[i]);
    return row;
  }
}

export class ScanSync {
  private buffer: CandidateBuffer = { session: 0, revision: 0, items: [], dirty: false };
  private texts = new SharedTexts();
  private held: ScanState = defaultScanState();
  private heldJson = "";
  private candidates: readonly CandidateRow[] = [];
  // Raised when a row already published is replaced: lists of one buffer and
  // one epoch differ only by the rows added at their end.
  private epoch = 0;
  private sourceJson = "";
  private running = false;
  private timer: unknown = null;
  private listeners = new Set<() => void>();
  private snapshot: SyncSnapshot;

  minimumSession = 0;
  startOrOpenInFlight = false;
  openingCancelled = false;
  loadingTarget: number | null = null;
  deferredTarget: { session: number; path: string } | null = null;
  loadedCount = 0;

  constructor(
    private readonly commands: SyncCommands,
    private readonly host: SyncHost,
    private readonly timers: Timers,
  ) {
    this.snapshot = this.makeSnapshot();
  }

  /** The held state and list, a new object after every change. */
  getSnapshot = (): SyncSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get state(): ScanState {
    return this.held;
  }

  get bufferSession(): number {
    return this.buffer.session;
  }

  /** Starts the loop; its first tick runs at once. */
  start(): void {
    if (this.running) return;
    this.running = true;
    void this.tick();
  }

  /** Stops the loop: the pending tick is dropped, a tick under way drops its replies. */
  stop(): void {
    this.running = false;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  /** The acceptance rule: older sessions are ignored, a new one empties the list, an equal state keeps the record. */
  accept(state: ScanState): boolean {
    if (state.session < this.minimumSession || state.session < this.buffer.session) return false;
    if (state.session !== this.buffer.session) this.reset(state.session);
    const json = JSON.stringify(state);
    if (json !== this.heldJson) {
      this.held = state;
      this.heldJson = json;
      this.emit();
    }
    return true;
  }

  /** Empties the buffer for a session and publishes an empty list. */
  reset(session: number): void {
    this.buffer = { session, revision: 0, items: [], dirty: false };
    this.texts = new SharedTexts();
    this.candidates = [];
    this.emit();
  }

  /** The overlay waits for this session's rows (a session open). */
  beginLoading(session: number): void {
    this.loadingTarget = session;
    this.loadedCount = 0;
    this.emit();
  }

  /**
   * The user cancelled a session opening. With the program's reply already in
   * (`opened`), the loading stops and is resumed later from the rows held.
   */
  cancelOpening(opened: { session: number; path: string } | null): void {
    this.openingCancelled = true;
    if (opened) this.deferredTarget = opened;
    this.loadingTarget = null;
    this.emit();
  }

  private emit(): void {
    this.snapshot = this.makeSnapshot();
    for (const listener of [...this.listeners]) listener();
  }

  private makeSnapshot(): SyncSnapshot {
    return { state: this.held, candidates: this.candidates, loadingTarget: this.loadingTarget, loadedCount: this.loadedCount };
  }

  private schedule(): void {
    if (!this.running) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.tick();
    }, POLL_MS);
  }

  private async tick(): Promise<void> {
    try {
      await this.tickBody();
    } catch (error) {
      const text = errorText(error);
      if (!text.toLowerCase().includes("session changed")) {
        this.host.log(text);
        if (this.loadingTarget !== null) {
          this.loadingTarget = null;
          this.host.closeOpeningOverlay();
          this.host.notify(text);
          this.emit();
        }
      }
    }
    this.schedule();
  }

  private async tickBody(): Promise<void> {
    const state = await this.commands.getScanState();
    if (!this.running) return;
    if (this.openingCancelled && this.startOrOpenInFlight && state.cache_busy) {
      await this.commands.cancelScan();
      if (!this.running) return;
    }
    if (this.deferredTarget) {
      if (this.deferredTarget.session === state.session) {
        if (this.host.chosenPage() !== "results") return;
        const { path } = this.deferredTarget;
        this.deferredTarget = null;
        this.openingCancelled = false;
        this.loadingTarget = state.session;
        this.loadedCount = this.buffer.items.length;
        this.host.showOpeningOverlay(path);
        this.emit();
      } else {
        this.deferredTarget = null;
        this.openingCancelled = false;
      }
    }
    if (state.session < this.minimumSession || state.session < this.buffer.session) return;
    const isNew = state.session !== this.buffer.session;
    if (state.source) {
      const json = JSON.stringify(state.source);
      if (json !== this.sourceJson) {
        this.sourceJson = json;
        this.host.setResultSource(state.source, state.mode);
      }
    }
    this.accept(state);
    if (isNew && state.cached) this.host.showResults();
    const buffer = this.buffer;
    await this.loadPages(state, buffer);
    await this.applyChanges(state, buffer);
    this.publish(state, buffer);
  }

  private mayGoOn(state: ScanState, buffer: CandidateBuffer): boolean {
    return (
      this.running &&
      this.buffer === buffer &&
      state.session >= this.minimumSession &&
      !this.startOrOpenInFlight &&
      !this.openingCancelled
    );
  }

  private async loadPages(state: ScanState, buffer: CandidateBuffer): Promise<void> {
    for (let page = 0; page < PAGES_PER_TICK && buffer.items.length < state.available; page++) {
      if (!this.mayGoOn(state, buffer)) return;
      const ask = Math.min(PAGE_ROWS, state.available - buffer.items.length);
      const rows = await this.commands.listCandidates(state.session, buffer.items.length, ask);
      if (!this.mayGoOn(state, buffer)) return;
      if (rows.length === 0) throw new TickFailure("Candidate is not loaded yet.");
      if (rows.length > ask) throw new TickFailure("Invalid candidate page");
      // The page's rows as they were parsed, appended once.
      const items = buffer.items;
      for (let i = 0; i < rows.length; i++) items.push(this.texts.share(rows[i]));
      buffer.dirty = true;
    }
  }

  private async applyChanges(state: ScanState, buffer: CandidateBuffer): Promise<void> {
    for (let call = 0; call < UPDATE_CALLS_PER_TICK; call++) {
      if (
        this.buffer !== buffer ||
        this.openingCancelled ||
        buffer.items.length < state.available ||
        buffer.revision >= state.candidate_revision ||
        !this.running
      )
        return;
      const [revision, changes] = await this.commands.listCandidateUpdates(state.session, buffer.revision);
      if (this.buffer !== buffer || state.session < this.minimumSession || !this.running || revision <= buffer.revision) return;
      if (changes.some(([index]) => index < 0 || index >= buffer.items.length)) return;
      for (const [index, row] of changes) buffer.items[index] = this.texts.share(row);
      if (changes.length > 0) this.epoch += 1;
      buffer.dirty = true;
      buffer.revision = revision;
    }
  }

  private publish(state: ScanState, buffer: CandidateBuffer): void {
    if (!this.running || this.buffer !== buffer) return;
    let changed = false;
    const target = this.loadingTarget === state.session;
    if (target && this.loadedCount !== buffer.items.length) {
      this.loadedCount = buffer.items.length;
      changed = true;
    }
    const complete = buffer.items.length >= state.available;
    if (buffer.dirty && !this.openingCancelled && (!target || complete)) {
      buffer.dirty = false;
      this.candidates = buffer.items.slice();
      stampList(this.candidates, buffer, this.epoch);
      changed = true;
    }
    if (target && !this.openingCancelled && complete) {
      this.loadingTarget = null;
      this.host.closeOpeningOverlay();
      changed = true;
    }
    if (changed) this.emit();
  }
}
