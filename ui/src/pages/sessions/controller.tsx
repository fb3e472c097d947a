// The shell's side of saved sessions and storage: the list with its
// generation, the deletion, the opening with its overlay, and the storage
// change.
import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { windowOp } from "../../bridge";
import * as cmd from "../../commands";
import { errorText } from "../../errors";
import { translate } from "../../i18n/translate";
import type { CacheSettings, SavedSessionRow, ScanState, Source } from "../../records";
import type { ScanSync } from "../../sync/scanSync";
import type { WorkFlags } from "../../shell/locks";
import { changeStorage, deleteInTurn, validTargets } from "./model";

export interface SessionDeps {
  scan: ScanState;
  sync: ScanSync;
  interactionBlocked: boolean;
  operationBusy: boolean;
  /** An image open, a scan start or a source refresh is under way. */
  otherInFlight: () => boolean;
  cacheSettings: CacheSettings | null;
  setCacheSettings: (s: CacheSettings) => void;
  setSettingsError: (text: string) => void;
  setWork: Dispatch<SetStateAction<WorkFlags>>;
  setLoading: (on: boolean) => void;
  notify: (text: string) => void;
  showPage: (page: "results" | "sessions") => void;
  setResult: (source: Source, mode: string) => void;
  raiseGalleryEpoch: () => void;
  openDialog: (key: "open-cache" | "delete-session" | null) => void;
  /** The file the opening overlay names, held by the shell (the poll loop closes it). */
  openingPath: string | null;
  setOpeningPath: (path: string | null) => void;
}

const sleep = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

export function useSessions(d: SessionDeps) {
  const live = useRef(d);
  live.current = d;
  const [rows, setRows] = useState<SavedSessionRow[]>([]);
  const [listLoading, setListLoading] = useState(false);
  const [listError, setListError] = useState("");
  const generation = useRef(0);
  const [targets, setTargets] = useState<SavedSessionRow[]>([]);
  const [failures, setFailures] = useState<Map<string, string>>(new Map());
  const [deleting, setDeleting] = useState(false);
  const [pendingPath, setPendingPath] = useState("");
  const openingPath = d.openingPath;
  const setOpeningPath = (path: string | null) => live.current.setOpeningPath(path);
  const [stopping, setStopping] = useState(false);
  const [pendingAutosave, setPendingAutosave] = useState<boolean | null>(null);
  const flights = useRef({ choice: false, open: false, change: false });
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  // The file the picker gave, opened once the shell has drawn the choice's
  // end: until then the lock flags still count the choice as loading.
  const [picked, setPicked] = useState<string | null>(null);

  const work = (over: Partial<WorkFlags>) => live.current.setWork((w) => ({ ...w, ...over }));

  const refreshList = async () => {
    const mine = ++generation.current;
    setListLoading(true);
    work({ sessionListLoading: true });
    setListError("");
    try {
      const reply = await cmd.listSavedSessions();
      if (mine === generation.current) setRows(reply);
    } catch (error) {
      if (mine === generation.current) {
        setRows([]);
        setListError(errorText(error));
      }
    } finally {
      if (mine === generation.current) {
        setListLoading(false);
        work({ sessionListLoading: false });
      }
    }
  };

  const readSettings = () => {
    cmd.cacheSettings().then(
      (s) => {
        live.current.setCacheSettings(s);
        live.current.setSettingsError("");
      },
      (error: unknown) => live.current.setSettingsError(errorText(error)),
    );
  };

  const change = async (folder: string | null, autosave: boolean) => {
    if (live.current.interactionBlocked || flights.current.change) return;
    flights.current.change = true;
    setPendingAutosave(autosave);
    work({ cacheChange: true });
    live.current.setSettingsError("");
    try {
      const reply = await changeStorage(() => cmd.setCacheSettings(folder, autosave), sleep);
      const held = live.current.cacheSettings;
      if (!held || reply.folder !== held.folder) {
        generation.current++;
        setRows([]);
        setListLoading(false);
        work({ sessionListLoading: false });
      }
      live.current.setCacheSettings(reply);
    } catch (error) {
      live.current.setSettingsError(errorText(error));
    } finally {
      flights.current.change = false;
      setPendingAutosave(null);
      work({ cacheChange: false });
    }
  };

  const browseFolder = async () => {
    try {
      const picked = await windowOp<unknown>("dialog.open", { directory: true, multiple: false });
      if (typeof picked === "string" && picked !== "") await change(picked, live.current.cacheSettings?.autosave ?? true);
    } catch (error) {
      live.current.setSettingsError(errorText(error));
    }
  };

  const openByPath = (path: string) => {
    const c = live.current;
    if (c.interactionBlocked) return;
    if (rowsRef.current.some((r) => r.path === path && r.current)) return;
    setPendingPath(path);
    if (c.scan.session > 0 && c.scan.found > 0) c.openDialog("open-cache");
    else void goOn(path);
  };

  const goOn = async (path: string) => {
    const c = live.current;
    if (c.interactionBlocked || flights.current.open || flights.current.choice || c.otherInFlight()) return;
    flights.current.open = true;
    c.sync.startOrOpenInFlight = true;
    work({ openingSession: true });
    c.openDialog(null);
    c.setLoading(true);
    c.sync.loadedCount = 0;
    setOpeningPath(path);
    setStopping(false);
    c.sync.openingCancelled = false;
    c.sync.deferredTarget = null;
    try {
      const state = await cmd.openSession(path);
      const now = live.current;
      now.sync.minimumSession = state.session;
      now.sync.beginLoading(state.session);
      if (now.sync.openingCancelled) {
        now.sync.accept(state);
        now.sync.cancelOpening({ session: state.session, path });
        setOpeningPath(null);
        setStopping(false);
        now.showPage("sessions");
        return;
      }
      now.raiseGalleryEpoch();
      now.sync.accept(state);
      if (state.cached && state.source) {
        now.setResult(state.source, state.mode);
        now.showPage("results");
      }
      if (state.cache_status) now.notify(state.cache_status);
    } catch (error) {
      const now = live.current;
      now.sync.loadingTarget = null;
      setOpeningPath(null);
      setStopping(false);
      if (!now.sync.openingCancelled) now.notify(errorText(error));
      now.sync.openingCancelled = false;
      now.showPage("sessions");
    } finally {
      flights.current.open = false;
      live.current.sync.startOrOpenInFlight = false;
      work({ openingSession: false });
      live.current.setLoading(false);
    }
  };

  const cancelOpening = () => {
    const c = live.current;
    if (openingPath === null || stopping) return;
    setStopping(true);
    c.sync.openingCancelled = true;
    const target = c.sync.loadingTarget;
    if (target !== null) {
      c.sync.cancelOpening({ session: target, path: openingPath });
      setOpeningPath(null);
      setStopping(false);
      c.showPage("sessions");
    }
  };

  const chooseFile = async () => {
    const c = live.current;
    if (c.interactionBlocked || flights.current.choice || flights.current.open || c.otherInFlight()) return;
    flights.current.choice = true;
    c.setLoading(true);
    let chosen: string | null = null;
    try {
      const settings = c.cacheSettings ?? (await cmd.cacheSettings());
      const args: Record<string, unknown> = {
        directory: false,
        multiple: false,
        filters: [{ name: translate("Keldara scan cache"), extensions: ["kldscan"] }],
      };
      if (settings.folder) args.defaultPath = settings.folder;
      const picked = await windowOp<unknown>("dialog.open", args);
      if (typeof picked === "string" && picked !== "") chosen = picked;
    } catch (error) {
      live.current.notify(errorText(error));
    } finally {
      flights.current.choice = false;
      live.current.setLoading(false);
    }
    if (chosen !== null) setPicked(chosen);
  };
  useEffect(() => {
    if (picked === null) return;
    setPicked(null);
    openByPath(picked);
  }, [picked]);

  const askDelete = (list: SavedSessionRow[]) => {
    const c = live.current;
    if (c.interactionBlocked || listLoading || !validTargets(list, rowsRef.current)) return;
    setFailures(new Map());
    setTargets(list);
    c.openDialog("delete-session");
  };

  const confirmDelete = async () => {
    const c = live.current;
    if (c.interactionBlocked || listLoading || deleting || !validTargets(targets, rowsRef.current)) return;
    setDeleting(true);
    work({ deletingSessions: true });
    setFailures(new Map());
    const { deleted, failed } = await deleteInTurn(targets, (path) => cmd.deleteSavedSession(path));
    setRows((list) => list.filter((r) => !deleted.includes(r.path)));
    setTargets(failed.map((f) => f.row));
    setFailures(new Map(failed.map((f) => [f.row.path, f.error])));
    if (failed.length === 0) live.current.openDialog(null);
    await refreshList();
    setDeleting(false);
    work({ deletingSessions: false });
  };

  return {
    rows,
    listLoading,
    listError,
    targets,
    failures,
    deleting,
    pendingPath,
    openingPath,
    stopping,
    pendingAutosave,
    refreshList: () => void refreshList(),
    readSettings,
    change: (folder: string | null, autosave: boolean) => void change(folder, autosave),
    browseFolder: () => void browseFolder(),
    openByPath,
    goOnPending: () => void goOn(pendingPath),
    cancelOpening,
    chooseFile: () => void chooseFile(),
    askDelete,
    confirmDelete: () => void confirmDelete(),
    targetsValid: validTargets(targets, rows),
  };
}
