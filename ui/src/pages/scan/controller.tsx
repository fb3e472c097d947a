// The Scan page's side of the shell: the filter, the scan set-up, the Split
// RAW dialog's path, and the guarded actions that open images and start,
// continue or resume scans.
import { useRef, useState, type Dispatch, type SetStateAction } from "react";
import { windowOp } from "../../bridge";
import * as cmd from "../../commands";
import { errorText } from "../../errors";
import { formatCount, translate, translateBackendMessage } from "../../i18n/translate";
import type { ScanState, Source } from "../../records";
import type { ScanSync } from "../../sync/scanSync";
import {
  checkDiskImageReply,
  continueArgs,
  initialSetup,
  newScanArgs,
  pickerFilters,
  registerRow,
  resumeArgs,
  scanModeLabel,
  visibleSelection,
  type PickerFlags,
  type ScanSetup,
  type SourceFilter,
  type StartArgs,
} from "./model";
import { ScanOptionsPanel } from "./ScanOptions";

export interface ScanControllerDeps {
  sources: Source[];
  setSources: Dispatch<SetStateAction<Source[]>>;
  selected: string;
  setSelected: Dispatch<SetStateAction<string>>;
  scan: ScanState;
  sync: ScanSync;
  flags: PickerFlags;
  loading: boolean;
  setLoading: (on: boolean) => void;
  refreshing: boolean;
  interactionBlocked: boolean;
  /** Blocked by anything but the results page's own operation. */
  blockedBesidesResults: boolean;
  /** A session open or a session-file choice is in flight. */
  otherInFlight: () => boolean;
  notify: (text: string) => void;
  showScanPage: () => void;
  showResults: () => void;
  setResult: (source: Source | null, mode: string) => void;
  raiseGalleryEpoch: () => void;
  openDialog: (key: "replace" | "continue-deep" | "resume-deep" | null) => void;
  /** The Split RAW dialog's first segment, held by the shell; null when closed. */
  splitPath: string | null;
  setSplitPath: (path: string | null) => void;
}

async function pickImage(flags: PickerFlags): Promise<string | null> {
  const picked = await windowOp<unknown>("dialog.open", {
    directory: false,
    multiple: false,
    filters: pickerFilters(flags).map((f) => ({ name: translate(f.name), extensions: f.extensions })),
  });
  return typeof picked === "string" && picked !== "" ? picked : null;
}

function send(a: StartArgs): Promise<number> {
  return cmd.startScan(a.sourceId, a.mode, a.formats, a.profile, a.continueSession, a.resumeCoverage, a.usnJournal);
}

export function useScanController(d: ScanControllerDeps) {
  const [filter, setFilterState] = useState<SourceFilter>("all");
  const [setup, setSetup] = useState<ScanSetup>(initialSetup);
  const [splitError, setSplitError] = useState("");
  const inFlight = useRef(false);
  const live = useRef(d);
  live.current = d;

  const selection = visibleSelection(d.sources, filter, d.selected);
  const blocked = () => {
    const c = live.current;
    return inFlight.current || c.interactionBlocked || c.refreshing || c.loading || c.otherInFlight();
  };
  const changeSetup = (next: Partial<ScanSetup>) => setSetup((s) => ({ ...s, ...next }));

  const select = (id: string) => {
    d.setSelected(id);
    changeSetup({ changeJournal: false });
  };
  const setFilter = (next: SourceFilter) => {
    setFilterState(next);
    if (d.selected && !visibleSelection(d.sources, next, d.selected)) d.setSelected("");
    changeSetup({ changeJournal: false });
  };
  const register = (row: Source) => {
    d.setSources((list) => registerRow(list, row));
    setFilterState("image");
    d.setSelected(row.id);
    changeSetup({ changeJournal: false });
  };

  const begin = () => {
    inFlight.current = true;
    d.setLoading(true);
  };
  const end = () => {
    inFlight.current = false;
    live.current.setLoading(false);
  };

  const openImage = async () => {
    if (blocked()) return;
    begin();
    d.notify("");
    try {
      const path = await pickImage(d.flags);
      if (path === null) return;
      const checked = checkDiskImageReply(await cmd.openDiskImage(path), live.current.flags.split);
      if ("error" in checked) throw new Error(checked.error);
      if ("split" in checked) {
        setSplitError("");
        live.current.setSplitPath(checked.split);
      } else {
        register(checked.register);
        d.showScanPage();
      }
    } catch (error) {
      live.current.notify(errorText(error));
    } finally {
      end();
    }
  };

  const openSplit = async (count: number, expectedSize: string | null) => {
    const path = live.current.splitPath;
    if (path === null || live.current.loading || inFlight.current || !live.current.flags.split) return;
    begin();
    setSplitError("");
    try {
      const row = await cmd.openSplitImage(path, count, expectedSize);
      register(row);
      live.current.setSplitPath(null);
      live.current.showScanPage();
    } catch (error) {
      setSplitError(errorText(error));
    } finally {
      end();
    }
  };

  /** `control` with `cancel_scan`: the command, then one state read. */
  const cancelVerification = async (onError: (text: string) => void) => {
    try {
      await cmd.cancelScan();
      const state = await cmd.getScanState();
      live.current.sync.accept(state);
    } catch (error) {
      onError(errorText(error));
    }
  };

  const readStateOnce = () => {
    cmd.getScanState().then(
      (state) => live.current.sync.accept(state),
      (error: unknown) => live.current.notify(errorText(error)),
    );
  };

  const canStartNew = () => {
    const c = live.current;
    const s = visibleSelection(c.sources, filter, c.selected);
    return s !== null && !blocked() && !(setup.deep && setup.formats.length === 0) ? s : null;
  };

  const runNewScan = async () => {
    const source = canStartNew();
    if (!source) return;
    d.openDialog(null);
    d.notify("");
    begin();
    const args = newScanArgs(setup, source);
    try {
      const session = await send(args);
      const c = live.current;
      c.raiseGalleryEpoch();
      c.sync.minimumSession = session;
      if (c.sync.bufferSession !== session) c.sync.reset(session);
      changeSetup({ changeJournal: false });
      c.setResult(source, args.mode);
      c.showResults();
      readStateOnce();
    } catch (error) {
      live.current.notify(errorText(error));
    } finally {
      end();
    }
  };

  const startNew = () => {
    if (!canStartNew()) return;
    const s = live.current.scan;
    if (s.session > 0 && s.found > 0) d.openDialog("replace");
    else void runNewScan();
  };

  const runContinuation = async (resume: boolean) => {
    const c = live.current;
    if (inFlight.current || c.interactionBlocked || c.otherInFlight() || !c.scan.source || c.scan.usn_journal === true) return;
    if (!resume && setup.formats.length === 0) return;
    const args = resume ? resumeArgs(c.scan) : continueArgs(setup, c.scan);
    if (!args) return;
    c.openDialog(null);
    c.notify("");
    begin();
    try {
      await send(args);
      const now = live.current;
      now.raiseGalleryEpoch();
      now.setResult(now.scan.source, args.mode);
      now.showResults();
      readStateOnce();
    } catch (error) {
      live.current.notify(errorText(error));
    } finally {
      end();
    }
  };

  /**
   * Whether a continuation dialog may open now. The results page asks from
   * inside its own "continue" operation, the only one it then runs, so that
   * operation does not count here.
   */
  const continuationAllowed = (rowsLoaded: number) => {
    const c = live.current;
    return !c.blockedBesidesResults && c.scan.source !== null && !c.scan.source_blocked && rowsLoaded > 0 && c.scan.usn_journal !== true;
  };
  const continueDeep = (rowsLoaded: number) => {
    if (!continuationAllowed(rowsLoaded)) return;
    changeSetup({ deepMode: "smart" });
    d.openDialog("continue-deep");
  };
  const resumeDeep = (rowsLoaded: number) => {
    if (!continuationAllowed(rowsLoaded)) return;
    d.openDialog("resume-deep");
  };

  /** The content of the shell's dialogs that belong to a scan start. */
  const dialogContent = (key: string) => {
    const c = live.current;
    if (key === "replace") {
      const source = visibleSelection(c.sources, filter, c.selected);
      const mode = setup.deep ? setup.deepMode : setup.quickMode;
      return (
        <div className="kld-confirm">
          <p>
            {translate("The current session contains")} {formatCount(c.scan.found)} {translate("candidates. Starting a new scan will replace its results and selections.")}
          </p>
          <p>
            {source ? <strong dir="auto">{translateBackendMessage(source.name)}</strong> : translate("No source selected")} · {translate(scanModeLabel(mode))}
          </p>
          <div className="kld-dialog-actions">
            <button type="button" className="kld-button" onClick={() => c.openDialog(null)}>
              {translate("Cancel")}
            </button>
            <button type="button" className="kld-button is-primary" disabled={c.interactionBlocked || !source} onClick={() => void runNewScan()}>
              {translate("Start new scan")}
            </button>
          </div>
        </div>
      );
    }
    if (key === "continue-deep") {
      return (
        <div className="kld-confirm">
          <p className="kld-note">{translate("Keep results and selections. Source identity is rechecked; live disk metadata is refreshed.")}</p>
          <details>
            <summary>{translate("How continuation works")}</summary>
            <p>{translate("A complete unchanged disk image can reuse its metadata.")}</p>
          </details>
          <ScanOptionsPanel setup={setup} busy={c.interactionBlocked} onChange={changeSetup} />
          <div className="kld-dialog-actions">
            <button type="button" className="kld-button" onClick={() => c.openDialog(null)}>
              {translate("Cancel")}
            </button>
            <button type="button" className="kld-button is-primary" disabled={c.interactionBlocked || setup.formats.length === 0} onClick={() => void runContinuation(false)}>
              {translate("Continue scan")}
            </button>
          </div>
        </div>
      );
    }
    if (key === "resume-deep") {
      const next = c.scan.checkpoint?.next_window ?? 0;
      const windows = c.scan.checkpoint?.windows ?? 0;
      return (
        <div className="kld-confirm">
          <p>
            {translate("Resume the same depth and signature selection after the last fully completed window (")}
            {next}/{windows}
            {translate("). Existing candidates and selections remain.")}
          </p>
          <p>{translate("The source and range plan must match. A changed disk may require a new scan; old results are not proof the data is unchanged.")}</p>
          <div className="kld-dialog-actions">
            <button type="button" className="kld-button" onClick={() => c.openDialog(null)}>
              {translate("Cancel")}
            </button>
            <button type="button" className="kld-button is-primary" disabled={c.interactionBlocked} onClick={() => void runContinuation(true)}>
              {translate("Resume scan")}
            </button>
          </div>
        </div>
      );
    }
    return null;
  };

  return {
    filter,
    setup,
    selection,
    splitError,
    select,
    setFilter,
    changeSetup,
    register,
    openImage: () => void openImage(),
    openSplit: (count: number, size: string | null) => void openSplit(count, size),
    stopSplit: () => void cancelVerification(setSplitError),
    closeSplit: () => {
      live.current.setSplitPath(null);
      setSplitError("");
    },
    stopVerification: () => void cancelVerification(d.notify),
    startNew,
    continueDeep,
    resumeDeep,
    dialogContent,
  };
}
