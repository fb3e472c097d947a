// The close handshake: the program hands every close request of the window
// to the page; the page confirms when work runs, stops a running scan once,
// and then asks the program to close every 350 ms until it agrees.
// Framework-free: the shell's view of running work, the commands and the
// timers are handed in.
import { errorText } from "../errors";
export const CLOSE_STEP_MS = 350;
export class CloseFlow {
    host;
    timers;
    current = null;
    generation = 0;
    stopSent = false;
    timer = null;
    listeners = new Set();
    /** The program answered true: it is closing the window. */
    closing = false;
    constructor(host, timers) {
        this.host = host;
        this.timers = timers;
    }
    get phase() {
        return this.current;
    }
    getPhase = () => this.current;
    subscribe = (listener) => {
        this.listeners.add(listener);
        return () => this.listeners.delete(listener);
    };
    /** A close request: the event's busy flag, or none from the title bar's Close button. */
    request(busy = false) {
        if (this.current !== null || this.closing)
            return;
        this.setPhase(busy || this.host.closeBusy() ? "confirm" : "checking");
    }
    /** The confirmation's main button. */
    confirm() {
        if (this.current === "confirm")
            this.setPhase("waiting");
    }
    /** Cancel, Keep open, Escape or the backdrop; a stop already sent stays sent. */
    dismiss() {
        if (this.current === "confirm" || this.current === "waiting")
            this.setPhase(null);
    }
    /** Ends the flow's timers (the window goes away). */
    dispose() {
        this.generation += 1;
        if (this.timer !== null)
            this.timers.clearTimeout(this.timer);
        this.timer = null;
    }
    setPhase(phase) {
        this.dispose();
        this.current = phase;
        if (phase === "waiting")
            this.stopSent = false;
        for (const listener of [...this.listeners])
            listener();
        if (phase === "checking" || phase === "waiting")
            void this.run(this.generation);
    }
    async run(generation) {
        let goOn;
        try {
            goOn = await this.step();
        }
        catch (error) {
            if (generation !== this.generation)
                return;
            this.setPhase(null);
            this.host.notify(errorText(error));
            return;
        }
        if (!goOn || generation !== this.generation)
            return;
        this.timer = this.timers.setTimeout(() => {
            this.timer = null;
            if (generation === this.generation)
                void this.run(generation);
        }, CLOSE_STEP_MS);
    }
    /** One step; answers whether the next one follows. */
    async step() {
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
                if (this.current === "checking")
                    this.setPhase("confirm");
                return false;
            }
        }
        return true;
    }
}
