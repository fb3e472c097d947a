// The application's EXT job runner: one EXT command at a time, each with its
// own request id, stoppable, and bound to the review it belongs to.
import * as cmd from "../../commands";
import { errorText } from "../../errors";

export const WAIT = "Wait for the current operation to finish";
export const EXT_CANCELLED = "EXT metadata review cancelled";
export const SOURCE_UNAVAILABLE = "EXT preview source unavailable";
export const REVIEW_EXPIRED = "EXT preview review expired; read metadata again";
export const SESSIONS_OFF = "EXT session and recovery are not enabled in this application build";

export interface ExtJobShell {
  /** The dialog is open. */
  open: () => boolean;
  /** The EXT evidence capability answered true. */
  capability: () => boolean;
  /** An operation, a cache settings change or a disk acquisition holds the application. */
  busy: () => boolean;
  setWorking: (on: boolean) => void;
  notify: (text: string) => void;
  uuid: () => string;
}

export class ExtJobRunner {
  private job: { request: string; stopped: boolean } | null = null;
  /** The id of the evidence document the dialog shows, if any. */
  currentReview: string | null = null;

  constructor(private readonly shell: ExtJobShell) {}

  get running(): boolean {
    return this.job !== null;
  }

  /** Runs one command as a job; `exempt` jobs keep their answer when stopped. */
  async run<T>(send: (request: string) => Promise<T>, exempt = false): Promise<T> {
    const s = this.shell;
    if (!s.open() || !s.capability() || this.job !== null || s.busy()) throw new Error(WAIT);
    const job = { request: s.uuid(), stopped: false };
    this.job = job;
    s.setWorking(true);
    try {
      const answer = await send(job.request);
      if (!exempt && (job.stopped || this.job !== job)) throw new Error(EXT_CANCELLED);
      return answer;
    } finally {
      if (this.job === job) this.job = null;
      s.setWorking(false);
    }
  }

  stop(): void {
    const job = this.job;
    if (!job || job.stopped) return;
    job.stopped = true;
    cmd.cancelExtEvidence(job.request).catch((e: unknown) => this.shell.notify(errorText(e)));
  }

  /** Forgets the current review and lets the program drop its document. */
  discard(): void {
    if (this.job !== null) return;
    const review = this.currentReview;
    this.currentReview = null;
    if (review !== null) cmd.discardExtEvidence(review).catch((e: unknown) => this.shell.notify(errorText(e)));
  }

  /** Reads one document; its request id is the review id it must carry. */
  async read(sourceId: string, partition: number | null) {
    if (!this.shell.open()) throw new Error(SOURCE_UNAVAILABLE);
    this.discard();
    try {
      const answer = await this.run((request) => {
        this.currentReview = request;
        return cmd.readExtEvidence(sourceId, partition, request);
      });
      if (answer.review_id !== this.currentReview || answer.source_id !== sourceId) throw new Error("Invalid EXT metadata report");
      return answer;
    } catch (error) {
      this.discard();
      throw error;
    }
  }

  /** A preview, save or recovery belongs to the review still shown, with its capability on. */
  private still(model: { source_id: string; review_id: string }, sourceId: string, capability: boolean): void {
    if (!capability || !this.shell.open() || model.source_id !== sourceId || model.review_id !== this.currentReview) throw new Error(REVIEW_EXPIRED);
  }

  admission(sourceId: string, model: { source_id: string; review_id: string }, selection: Record<string, unknown>, preview: boolean) {
    this.still(model, sourceId, preview);
    return this.run((request) => cmd.inspectExtPreviewAdmission(model.source_id, model.review_id, selection, request));
  }

  range(sourceId: string, model: { source_id: string; review_id: string }, query: Record<string, unknown>, preview: boolean) {
    this.still(model, sourceId, preview);
    return this.run((request) => cmd.readExtPreviewRange(model.source_id, model.review_id, query, request));
  }

  /** Saving and recovering keep their answer when stopped: the output exists by then. */
  save(sourceId: string, model: { source_id: string; review_id: string; evidence_digest: string }, folder: string, preview: boolean, sessions: boolean) {
    this.still(model, sourceId, preview);
    if (!sessions) throw new Error(SESSIONS_OFF);
    return this.run((request) => cmd.saveExtReviewSession(model.source_id, model.review_id, model.evidence_digest, folder, request), true);
  }

  recover(sourceId: string, model: { source_id: string; review_id: string }, query: Record<string, unknown>, folder: string, preview: boolean, sessions: boolean) {
    this.still(model, sourceId, preview);
    if (!sessions) throw new Error(SESSIONS_OFF);
    return this.run((request) => cmd.recoverExtReviewFile(model.source_id, model.review_id, query, folder, request), true);
  }

  /** Reopens a saved session: its request id becomes the review id, as a read's does. */
  async restore(sourceId: string, path: string, sessions: boolean) {
    if (!this.shell.open() || !sessions) throw new Error(SOURCE_UNAVAILABLE);
    this.discard();
    try {
      const answer = await this.run((request) => {
        this.currentReview = request;
        return cmd.restoreExtReviewSession(sourceId, path, request);
      });
      if (answer.review_id !== this.currentReview || answer.source_id !== sourceId) throw new Error("Invalid EXT metadata report");
      return answer;
    } catch (error) {
      this.discard();
      throw error;
    }
  }
}
