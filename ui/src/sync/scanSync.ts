// The interface's one poll loop: reads the scan state every 500 ms, keeps the
// interface's copy of it and mirrors the session's candidate rows into a
// list that is published anew on every change. Framework-free: the commands,
// the timers and the shell's side are handed in.
import { errorText } from "../errors";
import { defaultScanState, type ScanState, type Source } from "../records";
import { RowList, RowStore, type Stage } from "./rowStore";

export const POLL_MS = 500;
export const PAGE_ROWS = 4000;
export const PAGES_PER_TICK = 4;
export const UPDATE_CALLS_PER_TICK = 4;

/** The changed rows of one `list_candidate_updates` reply, staged in the store they were read into. */
export interface RowChanges {
  revision: number;
  indices: number[];
  stage: Stage;
}

export interface SyncCommands {
  getScanState(): Promise<ScanState>;
  /** A page of rows read into STORE's columns, staged. */
  listCandidates(session: number, start: number, limit: number, store: RowStore): Promise<Stage>;
  listCandidateUpdates(session: number, since: number, store: RowStore): Promise<RowChanges>;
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
  /** Rows 0 to n−1 of the session, in the program's row order, as columns. */
  items: RowStore;
  dirty: boolean;
}

export interface SyncSnapshot {
  state: ScanState;
  candidates: RowList;
  loadingTarget: number | null;
  loadedCount: number;
}

class TickFailure extends Error {}

export class ScanSync {
  private buffer: CandidateBuffer = { session: 0, revision: 0, items: new RowStore(), dirty: false };
  private held: ScanState = defaultScanState();
  private heldJson = "";
  private candidates: RowList = this.buffer.items.list();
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
    this.buffer = { session, revision: 0, items: new RowStore(), dirty: false };
    this.candidates = this.buffer.items.list();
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
      const rows = await this.commands.listCandidates(state.session, buffer.items.length, ask, buffer.items);
      if (!this.mayGoOn(state, buffer)) return;
      if (rows.count === 0) throw new TickFailure("Candidate is not loaded yet.");
      if (rows.count > ask) throw new TickFailure("Invalid candidate page");
      buffer.items.commit(rows);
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
      const { revision, indices, stage } = await this.commands.listCandidateUpdates(state.session, buffer.revision, buffer.items);
      if (this.buffer !== buffer || state.session < this.minimumSession || !this.running || revision <= buffer.revision) return;
      if (indices.some((index) => !Number.isInteger(index) || index < 0 || index >= buffer.items.length)) return;
      buffer.items.replace(stage, indices);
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
      this.candidates = buffer.items.list();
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
