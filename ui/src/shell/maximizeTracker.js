// Follows whether the window is maximised. Every question raises a number;
// only the answer to the latest question counts, failed ones are ignored.
export class MaximizeTracker {
    isMaximized;
    onChange;
    requestFrame;
    cancelFrame;
    query = 0;
    frame = null;
    ended = false;
    constructor(isMaximized, onChange, requestFrame = (run) => window.requestAnimationFrame(run), cancelFrame = (handle) => window.cancelAnimationFrame(handle)) {
        this.isMaximized = isMaximized;
        this.onChange = onChange;
        this.requestFrame = requestFrame;
        this.cancelFrame = cancelFrame;
    }
    /** Asks at once (at start and after a toggle from the title bar). */
    ask() {
        if (this.ended)
            return;
        const mine = ++this.query;
        this.isMaximized().then((answer) => {
            if (mine === this.query && !this.ended && typeof answer === "boolean")
                this.onChange(answer);
        }, () => { });
    }
    /** Asks on the next frame: several resize or focus events within one frame ask once. */
    askNextFrame = () => {
        if (this.ended || this.frame !== null)
            return;
        this.frame = this.requestFrame(() => {
            this.frame = null;
            this.ask();
        });
    };
    end() {
        this.ended = true;
        this.query += 1;
        if (this.frame !== null)
            this.cancelFrame(this.frame);
        this.frame = null;
    }
}
