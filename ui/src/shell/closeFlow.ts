// The close handshake: the program hands every close request of the window
// to the page; the page confirms when work runs, stops a running scan once,
// and then asks the program to close every 350 ms until it agrees.
// Framework-free: the shell's view of running work, the commands and the
// timers are handed in.
import { errorText } from "../errors";
import type { Timers } from "../sync/scanSync";

export const CLOSE_STEP_MS = 350;

export type ClosePhase = null | "checking" | "confirm" | "waiting";

export interface CloseHost {
  closeBusy(): boolean;
  scanActive(): boolean;
  cancelScan(): Promise<unknown>;
  closeWhenIdle(): Promise<boolean>;
  notify(text: string): void;
}

export class CloseFlow {
  private current: ClosePhase = null;
  private generation = 0;
  private stopSent = false;
  private timer: unknown = null;
  private listeners = new Set<() => void>();
  /** The program answered true: it is closing the window. */
  closing = false;

  constructor(
    private readonly host: CloseHost,
    private readonly timers: Timers,
  ) {}

  get phase(): ClosePhase {
    return this.current;
  }

  getPhase = (): ClosePhase => this.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** A close request: the event's busy flag, or none from the title bar's Close button. */
  request(busy = false): void {
    if (this.current !== null || this.closing) return;
    this.setPhase(busy || this.host.closeBusy() ? "confirm" : "checking");
  }

  /** The confirmation's main button. */
  confirm(): void {
    if (this.current === "confirm") this.setPhase("waiting");
  }

  /** Cancel, Keep open, Escape or the backdrop; a stop already sent stays sent. */
  dismiss(): void {
    if (this.current === "confirm" || this.current === "waiting") this.setPhase(null);
  }

  /** Ends the flow's timers (the window goes away). */
  dispose(): void {
    this.generation += 1;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private setPhase(phase: ClosePhase): void {
    this.dispose();
    this.current = phase;
    if (phase === "waiting") this.stopSent = false;
    for (const listener of [...this.listeners]) listener();
    if (phase === "checking" || phase === "waiting") void this.run(this.generation);
  }

  private async run(generation: number): Promise<void> {
    let goOn: boolean;
    try {
      goOn = await this.step();
    } catch (error) {
      if (generation !== this.generation) return;
      this.setPhase(null);
      this.host.notify(errorText(error));
      return;
    }
    if (!goOn || generation !== this.generation) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (generation === this.generation) void this.run(generation);
    }, CLOSE_STEP_MS);
  }

  /** One step; answers whether the next one follows. */
  private async step(): Promise<boolean> {
    const phase = this.current;
    if (phase === "checking" && this.host.closeBusy()) {
      this.setPhase("confirm");
      return false;
    }
    if (phase === "waiting" && this.host.scanActive() && !this.stopSent) {
      this.stopSent = true;
      await this.host.cancelScan();
    }
    if (!this.host.closeBusy()) {
      const closed = await this.host.closeWhenIdle();
      if (closed) {
        this.closing = true;
        return false;
      }
      if (phase === "checking") {
        if (this.current === "checking") this.setPhase("confirm");
        return false;
      }
    }
    return true;
  }
}
