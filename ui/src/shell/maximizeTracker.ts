// Follows whether the window is maximised. Every question raises a number;
// only the answer to the latest question counts, failed ones are ignored.
export class MaximizeTracker {
  private query = 0;
  private frame: number | null = null;
  private ended = false;

  constructor(
    private readonly isMaximized: () => Promise<boolean>,
    private readonly onChange: (maximized: boolean) => void,
    private readonly requestFrame: (run: () => void) => number = (run) => window.requestAnimationFrame(run),
    private readonly cancelFrame: (handle: number) => void = (handle) => window.cancelAnimationFrame(handle),
  ) {}

  /** Asks at once (at start and after a toggle from the title bar). */
  ask(): void {
    if (this.ended) return;
    const mine = ++this.query;
    this.isMaximized().then(
      (answer) => {
        if (mine === this.query && !this.ended && typeof answer === "boolean") this.onChange(answer);
      },
      () => {},
    );
  }

  /** Asks on the next frame: several resize or focus events within one frame ask once. */
  askNextFrame = (): void => {
    if (this.ended || this.frame !== null) return;
    this.frame = this.requestFrame(() => {
      this.frame = null;
      this.ask();
    });
  };

  end(): void {
    this.ended = true;
    this.query += 1;
    if (this.frame !== null) this.cancelFrame(this.frame);
    this.frame = null;
  }
}
