// The four lock flags every screen obeys, derived from the shell's state.
import type { ScanState, Source } from "../records";

/** The work flags that later screens raise while their requests run. */
export interface WorkFlags {
  openingSession: boolean;
  deletingSessions: boolean;
  extRequest: boolean;
  healthRequest: boolean;
  cacheChange: boolean;
  sessionListLoading: boolean;
  lostPartitionRequest: boolean;
  imagingRequest: boolean;
  acquisitionActive: boolean;
}

export const idleWork: WorkFlags = {
  openingSession: false,
  deletingSessions: false,
  extRequest: false,
  healthRequest: false,
  cacheChange: false,
  sessionListLoading: false,
  lostPartitionRequest: false,
  imagingRequest: false,
  acquisitionActive: false,
};

export interface LockInputs {
  scan: ScanState;
  loading: boolean;
  openingSession: boolean;
  lockingToolOpen: boolean;
  resultsOperation: boolean;
  deletingSessions: boolean;
  extRequest: boolean;
  healthRequest: boolean;
  cacheChange: boolean;
}

export interface Locks {
  scanRunning: boolean;
  settingsLocked: boolean;
  operationBusy: boolean;
  interactionBlocked: boolean;
  /**
   * interactionBlocked leaving out the results page's own operation: the
   * results page opens the continuation dialogs from inside one, which would
   * otherwise refuse them.
   */
  blockedBesidesResults: boolean;
}

export function isRunningState(state: string): boolean {
  return state === "scanning" || state === "paused" || state === "cancelling";
}

export function deriveLocks(i: LockInputs): Locks {
  const scanRunning = isRunningState(i.scan.state);
  const settingsLocked = scanRunning || i.loading || i.openingSession || i.lockingToolOpen;
  const operationBusy =
    scanRunning ||
    i.scan.recovering ||
    i.scan.cache_busy ||
    i.loading ||
    i.openingSession ||
    i.resultsOperation ||
    i.deletingSessions ||
    i.extRequest ||
    i.healthRequest;
  const interactionBlocked = operationBusy || i.cacheChange || i.lockingToolOpen;
  const blockedBesidesResults = i.resultsOperation ? deriveLocks({ ...i, resultsOperation: false }).interactionBlocked : interactionBlocked;
  return { scanRunning, settingsLocked, operationBusy, interactionBlocked, blockedBesidesResults };
}

export type ToolKind = "health" | "ext" | "lost" | "imaging";

/** Whether a tool dialog may open for a source. */
export function toolAdmitted(
  tool: ToolKind,
  source: Source | null,
  c: { interactionBlocked: boolean; refreshing: boolean; inShell: boolean; extEvidence: boolean; virtualPartition: boolean; acquisition: boolean },
): boolean {
  if (!source || c.interactionBlocked || c.refreshing) return false;
  switch (tool) {
    case "health":
      return c.inShell;
    case "ext":
      return c.extEvidence && source.image && /^image-\d{1,20}$/.test(source.id);
    case "lost":
      return c.virtualPartition && source.image && /^image-\d+$/.test(source.id);
    case "imaging":
      return c.acquisition && source.filesystem !== "Access restricted" && (!source.image || /^image-\d+$/.test(source.id));
  }
}
