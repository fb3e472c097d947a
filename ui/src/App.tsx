// The shell: start-up, the interface-wide state, pages and sidebar, the lock
// flags, the message line, the dialogs, the poll loop and the close flow.
import { Component, Suspense, lazy, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { hasBridge, listen } from "./bridge";
import * as cmd from "./commands";
import { errorText } from "./errors";
import { currentLanguage, subscribeLanguage, translate } from "./i18n/translate";
import { useLanguage } from "./i18n/useLanguage";
import type { CacheSettings, Source } from "./records";
import { ScanSync, type SyncCommands } from "./sync/scanSync";
import { AboutDialog } from "./shell/AboutDialog";
import { CloseFlow } from "./shell/closeFlow";
import { DialogFrame, type DialogKey } from "./shell/DialogFrame";
import { cancelDecorativeMotion, entranceRules, playEntrance, quietMarks, reducedMotion, sourceRowRule } from "./shell/entranceMotion";
import { ExitDialog } from "./shell/ExitDialog";
import { deriveLocks, idleWork, toolAdmitted, type ToolKind, type WorkFlags } from "./shell/locks";
import { MaximizeTracker } from "./shell/maximizeTracker";
import { MessageLine } from "./shell/MessageLine";
import { ResultsLoadBoundary, ResultsPlaceholder } from "./pages/results/ResultsPlaceholder";
import { ScanPage } from "./pages/scan/ScanPage";
import { SplitRawDialog } from "./pages/scan/SplitRawDialog";
import { useScanController } from "./pages/scan/controller";
import { LostPartitionDialog } from "./dialogs/lost/LostPartitionDialog";
import { StorageHealthDialog } from "./dialogs/health/StorageHealthDialog";
import { ExtEvidenceDialog } from "./dialogs/ext/ExtEvidenceDialog";
import { ExtJobRunner } from "./dialogs/ext/jobs";
import { AcquisitionDialog } from "./dialogs/imaging/AcquisitionDialog";
import { SettingsContent, defaultGallery, type GallerySettings } from "./dialogs/settings/SettingsDialog";
import { SessionsPage } from "./pages/sessions/SessionsPage";
import { DeleteSessionContent, OpenCacheContent, SessionOpeningOverlay } from "./pages/sessions/Dialogs";
import { useSessions } from "./pages/sessions/controller";
import { ANIMATIONS_KEY, NOTIFICATIONS_KEY, readSwitch } from "./shell/prefs";
import { Sidebar, type Page } from "./shell/Sidebar";
import { TitleBar } from "./shell/TitleBar";
import { isMaximized } from "./shell/windowOps";
import "./app.css";

// The Results page is loaded on demand, as its own chunk.
const Results = lazy(() => import("./pages/results/Results"));

export const NARROW_PX = 1050;

// The query the window loads the page with after the page's process ended.
const RELOADED_PARAM = "reloaded";
export const PAGE_RELOADED = "The window's page stopped unexpectedly and was reloaded.";

export interface FeatureFlags {
  split: boolean;
  vhd: boolean;
  vhdx: boolean;
  vmdk: boolean;
  ewf: boolean;
  extSessionRecovery: boolean;
  extPreview: boolean;
  extEvidence: boolean;
  virtualPartition: boolean;
  acquisition: boolean;
}

const noFeatures: FeatureFlags = {
  split: false,
  vhd: false,
  vhdx: false,
  vmdk: false,
  ewf: false,
  extSessionRecovery: false,
  extPreview: false,
  extEvidence: false,
  virtualPartition: false,
  acquisition: false,
};

// The ten probes, in the order they are asked.
const probes: [keyof FeatureFlags, () => Promise<boolean>][] = [
  ["split", cmd.splitInputAvailable],
  ["vhd", cmd.vhdInputAvailable],
  ["vhdx", cmd.vhdxInputAvailable],
  ["vmdk", cmd.vmdkInputAvailable],
  ["ewf", cmd.ewfInputAvailable],
  ["extSessionRecovery", cmd.extSessionRecoveryAvailable],
  ["extPreview", cmd.extPreviewAvailable],
  ["extEvidence", cmd.extEvidenceAvailable],
  ["virtualPartition", cmd.virtualPartitionAvailable],
  ["acquisition", cmd.acquisitionAvailable],
];

const syncCommands: SyncCommands = {
  getScanState: () => cmd.getScanState(),
  listCandidates: (session, start, limit, store) => cmd.listCandidates(session, start, limit, store),
  listCandidateUpdates: (session, since, store) => cmd.listCandidateUpdates(session, since, store),
  cancelScan: () => cmd.cancelScan(),
};

const browserTimers = {
  setTimeout: (run: () => void, ms: number) => window.setTimeout(run, ms),
  clearTimeout: (handle: unknown) => window.clearTimeout(handle as number),
};

/** A rendering fault of one page is shown in its place, never a blank window. */
class PageBoundary extends Component<{ children: ReactNode; page: string }, { failed: string | null }> {
  state = { failed: null as string | null };
  static getDerivedStateFromError(error: unknown) {
    return { failed: errorText(error) };
  }
  componentDidUpdate(previous: { page: string }) {
    if (previous.page !== this.props.page && this.state.failed !== null) this.setState({ failed: null });
  }
  render() {
    if (this.state.failed !== null) {
      return (
        <div className="kld-page-fault" role="alert">
          {translate("This page could not be shown.")} {this.state.failed}
        </div>
      );
    }
    return this.props.children;
  }
}

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.innerWidth < NARROW_PX);
  useEffect(() => {
    const onResize = () => setNarrow(window.innerWidth < NARROW_PX);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return narrow;
}

export function App() {
  useLanguage();
  const inShell = useMemo(hasBridge, []);
  const [page, setPage] = useState<Page>("scan");
  const [resultSource, setResultSource] = useState<Source | null>(null);
  const [resultMode, setResultMode] = useState("quick");
  const [sources, setSources] = useState<Source[]>([]);
  const [selected, setSelected] = useState("");
  const [features, setFeatures] = useState<FeatureFlags>(noFeatures);
  const [cacheSettings, setCacheSettings] = useState<CacheSettings | null>(null);
  const [settingsError, setSettingsError] = useState("");
  const [message, setMessage] = useState("");
  const [dialog, setDialog] = useState<DialogKey | null>(null);
  const [navCollapsed, setNavCollapsed] = useState(false);
  const [motionOn] = useState(() => readSwitch(ANIMATIONS_KEY));
  const [notifications, setNotifications] = useState(() => readSwitch(NOTIFICATIONS_KEY));
  const [gallery, setGallery] = useState<GallerySettings>(defaultGallery);
  const [overlayPath, setOverlayPath] = useState<string | null>(null);
  const [tool, setTool] = useState<{ kind: ToolKind; source: Source; session: number } | null>(null);
  const [loading, setLoading] = useState(false);
  const [splitPath, setSplitPath] = useState<string | null>(null);
  const [galleryEpoch, setGalleryEpoch] = useState(0);
  const [refreshing, setRefreshing] = useState(false);
  const [resultsOperation, setResultsOperation] = useState(false);
  const [work, setWork] = useState<WorkFlags>(idleWork);
  const [maximized, setMaximized] = useState(false);
  const narrow = useNarrow();

  const notify = useCallback((text: string) => setMessage(text), []);
  const pageRef = useRef(page);
  pageRef.current = page;

  const sync = useMemo(
    () =>
      new ScanSync(
        syncCommands,
        {
          chosenPage: () => pageRef.current,
          showResults: () => setPage("results"),
          setResultSource: (source, mode) => {
            setResultSource(source);
            setResultMode(mode);
          },
          showOpeningOverlay: (path) => setOverlayPath(path),
          closeOpeningOverlay: () => setOverlayPath(null),
          notify: (text) => setMessage(text),
          log: (text) => console.warn(text),
        },
        browserTimers,
      ),
    [],
  );
  const snapshot = useSyncExternalStore(sync.subscribe, sync.getSnapshot);
  const scan = snapshot.state;

  const lockingToolOpen = tool !== null || splitPath !== null;
  const lockInputs = {
    scan,
    loading,
    openingSession: work.openingSession,
    lockingToolOpen,
    resultsOperation,
    deletingSessions: work.deletingSessions,
    extRequest: work.extRequest,
    healthRequest: work.healthRequest,
    cacheChange: work.cacheChange,
  };
  const locks = deriveLocks(lockInputs);
  const closeBusy =
    locks.operationBusy || work.cacheChange || refreshing || work.sessionListLoading || work.lostPartitionRequest || work.imagingRequest || work.acquisitionActive;
  const scanActive =
    locks.scanRunning ||
    scan.source_verifying === true ||
    work.lostPartitionRequest ||
    work.acquisitionActive ||
    work.imagingRequest ||
    work.extRequest ||
    work.healthRequest;
  const live = useRef({ closeBusy, scanActive });
  live.current = { closeBusy, scanActive };

  const closeFlow = useMemo(
    () =>
      new CloseFlow(
        {
          closeBusy: () => live.current.closeBusy,
          scanActive: () => live.current.scanActive,
          cancelScan: () => cmd.cancelScan(),
          closeWhenIdle: () => cmd.closeWhenIdle(),
          notify: (text) => setMessage(text),
        },
        browserTimers,
      ),
    [],
  );
  const closePhase = useSyncExternalStore(closeFlow.subscribe, closeFlow.getPhase);

  const tracker = useMemo(() => new MaximizeTracker(isMaximized, setMaximized), []);

  const refreshing$ = useRef(false);
  const refreshSources = useCallback(() => {
    if (refreshing$.current || loading || work.openingSession) return;
    refreshing$.current = true;
    setRefreshing(true);
    cmd
      .listSources()
      .then(
        (rows) => {
          setSources(rows);
          setSelected((id) => (rows.some((r) => r.id === id) ? id : ""));
        },
        (error: unknown) => notify(errorText(error)),
      )
      .finally(() => {
        refreshing$.current = false;
        setRefreshing(false);
      });
  }, [loading, work.openingSession, notify]);

  // Start-up: every call issued in order, none waiting for the one before.
  const started = useRef(false);
  useEffect(() => {
    if (!inShell || started.current) return;
    started.current = true;
    // The window loads the page again when the page's process ended; what
    // runs lives in the program, and the first poll brings it back.
    if (new URLSearchParams(window.location.search).has(RELOADED_PARAM)) {
      notify(PAGE_RELOADED);
      window.history.replaceState(null, "", window.location.pathname);
    }
    tracker.ask();
    cmd.setCompletionNotifications(notifications, currentLanguage()).catch((error: unknown) => notify(errorText(error)));
    void listen("kld-close-requested", (busy) => closeFlow.request(busy === true)).catch(() => {});
    refreshSources();
    cmd.cacheSettings().then(setCacheSettings, (error: unknown) => setSettingsError(errorText(error)));
    for (const [flag, ask] of probes) {
      ask().then(
        (on) => setFeatures((f) => ({ ...f, [flag]: on })),
        () => setFeatures((f) => ({ ...f, [flag]: false })),
      );
    }
    sync.start();
  }, []);

  // A language change tells the program the notifications' language.
  useEffect(() => {
    if (!inShell) return;
    return subscribeLanguage(() => {
      cmd.setCompletionNotifications(notifications, currentLanguage()).catch((error: unknown) => notify(errorText(error)));
    });
  }, [inShell, notifications, notify]);

  // The window's resize and focus follow the maximised state.
  useEffect(() => {
    if (!inShell) return;
    window.addEventListener("resize", tracker.askNextFrame);
    window.addEventListener("focus", tracker.askNextFrame);
    window.addEventListener("blur", tracker.askNextFrame);
    return () => {
      window.removeEventListener("resize", tracker.askNextFrame);
      window.removeEventListener("focus", tracker.askNextFrame);
      window.removeEventListener("blur", tracker.askNextFrame);
    };
  }, [inShell, tracker]);

  // A running scan keeps the results page in view, also after it ends.
  const wasRunning = useRef(false);
  useEffect(() => {
    if (locks.scanRunning && !wasRunning.current) setPage("results");
    wasRunning.current = locks.scanRunning;
  }, [locks.scanRunning]);

  const shownPage: Page = locks.scanRunning ? "results" : page;

  /** Pause, resume or stop, then the state at once through the acceptance rule. */
  const control = useCallback(
    async (command: "pause_scan" | "resume_scan" | "cancel_scan") => {
      const call = command === "pause_scan" ? cmd.pauseScan : command === "resume_scan" ? cmd.resumeScan : cmd.cancelScan;
      try {
        await call();
        sync.accept(await cmd.getScanState());
      } catch (error) {
        notify(errorText(error));
      }
    },
    [sync, notify],
  );

  // The cache settings are read again while the settings dialog is open or
  // the Sessions page is shown, and when the cache status changes meanwhile.
  const cacheWatch = dialog === "settings" || shownPage === "sessions";
  useEffect(() => {
    if (!inShell || !cacheWatch) return;
    cmd.cacheSettings().then(
      (reply) => {
        setCacheSettings(reply);
        setSettingsError("");
      },
      (error: unknown) => setSettingsError(errorText(error)),
    );
  }, [inShell, cacheWatch, scan.cache_status]);

  const newScan = () => {
    if (locks.settingsLocked) return;
    scanPage.changeSetup({ deep: resultMode !== "quick" && resultMode !== "quick-check", changeJournal: false });
    navigate("scan");
  };

  const navigate = (target: Page) => {
    if (work.deletingSessions) return;
    if (locks.settingsLocked && target !== "results") return;
    setDialog(null);
    setPage(target);
  };

  const lockingTools: ToolKind[] = ["lost", "imaging", "ext"];
  const openAbout = () => {
    if (work.deletingSessions || (tool && lockingTools.includes(tool.kind))) return;
    setDialog("help");
  };
  const openSettings = () => {
    if (locks.settingsLocked || work.deletingSessions) return;
    setDialog("settings");
  };

  const scanPage = useScanController({
    sources,
    setSources,
    selected,
    setSelected,
    scan,
    sync,
    flags: { split: features.split, vhd: features.vhd, vhdx: features.vhdx, vmdk: features.vmdk, ewf: features.ewf, acquisition: features.acquisition },
    loading,
    setLoading,
    refreshing,
    interactionBlocked: locks.interactionBlocked,
    blockedBesidesResults: locks.blockedBesidesResults,
    otherInFlight: () => work.openingSession,
    notify,
    showScanPage: () => setPage("scan"),
    showResults: () => setPage("results"),
    setResult: (source, mode) => {
      setResultSource(source);
      setResultMode(mode);
    },
    raiseGalleryEpoch: () => setGalleryEpoch((n) => n + 1),
    openDialog: setDialog,
    splitPath,
    setSplitPath,
  });
  const selectedSource = scanPage.selection;
  const sessions = useSessions({
    scan,
    sync,
    interactionBlocked: locks.interactionBlocked,
    operationBusy: locks.operationBusy,
    otherInFlight: () => loading || refreshing$.current,
    cacheSettings,
    setCacheSettings,
    setSettingsError,
    setWork,
    setLoading,
    notify,
    showPage: setPage,
    setResult: (source, mode) => {
      setResultSource(source);
      setResultMode(mode);
    },
    raiseGalleryEpoch: () => setGalleryEpoch((n) => n + 1),
    openDialog: setDialog,
    openingPath: overlayPath,
    setOpeningPath: setOverlayPath,
  });
  const sessionsShown = shownPage === "sessions";
  useEffect(() => {
    if (sessionsShown) sessions.refreshList();
  }, [sessionsShown, cacheSettings?.folder, scan.cache_status, scan.session]);
  const flipNotifications = (on: boolean) => {
    if (locks.settingsLocked) return;
    setNotifications(on);
    try {
      window.localStorage.setItem(NOTIFICATIONS_KEY, on ? "on" : "off");
    } catch {
      // The preference then holds for this window only.
    }
    cmd.setCompletionNotifications(on, currentLanguage()).catch((error: unknown) => notify(errorText(error)));
  };
  const admission = {
    interactionBlocked: locks.interactionBlocked,
    refreshing,
    inShell,
    extEvidence: features.extEvidence,
    virtualPartition: features.virtualPartition,
    acquisition: features.acquisition,
  };
  const openTool = (kind: ToolKind) => {
    if (!toolAdmitted(kind, selectedSource, admission) || !selectedSource) return;
    if (kind === "ext") setDialog(null);
    setTool({ kind, source: selectedSource, session: scan.session });
  };

  // The storage health dialog belongs to one session and one listing of its
  // source: a read in flight is stopped first, and the dialog closes once it
  // has ended.
  // The program marks its cache busy while a health read or an EXT job runs;
  // a scan state polled before that request ended still says so, and does
  // not hold the next request.
  const toolSettled = useRef<unknown>(null);
  const toolLocks = scan.cache_busy && snapshot === toolSettled.current ? deriveLocks({ ...lockInputs, scan: { ...scan, cache_busy: false } }) : locks;
  const healthStop = useRef<(() => boolean) | null>(null);
  const healthLive = useRef({ sources, session: scan.session, busy: false });
  healthLive.current = { sources, session: scan.session, busy: toolLocks.operationBusy || work.cacheChange || work.acquisitionActive };
  const healthShell = useMemo(
    () => ({
      sources: () => healthLive.current.sources,
      session: () => healthLive.current.session,
      busy: () => healthLive.current.busy,
      setWorking: (on: boolean) => {
        if (!on) toolSettled.current = sync.getSnapshot();
        setWork((w) => ({ ...w, healthRequest: on }));
      },
      notify: (text: string) => setMessage(text),
    }),
    [],
  );
  // The one EXT job runner of the application.
  const extLive = useRef({ open: false, capability: false, busy: false });
  extLive.current = { open: tool?.kind === "ext", capability: features.extEvidence, busy: toolLocks.operationBusy || work.cacheChange || work.acquisitionActive };
  const extJobs = useMemo(
    () =>
      new ExtJobRunner({
        open: () => extLive.current.open,
        capability: () => extLive.current.capability,
        busy: () => extLive.current.busy,
        setWorking: (on) => {
          if (!on) toolSettled.current = sync.getSnapshot();
          setWork((w) => ({ ...w, extRequest: on }));
        },
        notify: (text) => setMessage(text),
        uuid: () => crypto.randomUUID(),
      }),
    [],
  );
  useEffect(() => {
    if (tool?.kind !== "health") return;
    const same = sources.some((s) => s.id === tool.source.id && s.healthRevision === tool.source.healthRevision);
    if (scan.session === tool.session && same) return;
    if (!healthStop.current?.()) setTool(null);
  }, [tool, sources, scan.session, work.healthRequest]);

  // Decorative entrances: on every page change and when a shared dialog opens.
  const quiet = locks.interactionBlocked || !motionOn;
  const workspace = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    cancelDecorativeMotion();
    const frame = window.requestAnimationFrame(() => {
      if (workspace.current) playEntrance(workspace.current, entranceRules[shownPage] ?? [], !quiet);
    });
    return () => window.cancelAnimationFrame(frame);
  }, [shownPage]);
  useEffect(() => {
    if (!dialog) return;
    cancelDecorativeMotion();
    const frame = window.requestAnimationFrame(() => {
      const panel = document.querySelector(`[data-dialog="${dialog}"]`);
      if (panel) playEntrance(panel, entranceRules[dialog] ?? [], !quiet);
    });
    return () => window.cancelAnimationFrame(frame);
  }, [dialog]);
  const shownSources = useRef(new Set<string>());
  useEffect(() => {
    const fresh = sources.filter((s) => !shownSources.current.has(s.id));
    for (const s of sources) shownSources.current.add(s.id);
    if (fresh.length === 0 || shownPage !== "scan") return;
    const frame = window.requestAnimationFrame(() => {
      if (workspace.current) playEntrance(workspace.current, [sourceRowRule], !quiet);
    });
    return () => window.cancelAnimationFrame(frame);
  }, [sources]);
  // The quiet marks sit on the body, so that what the page draws outside
  // its root (drop-down lists, popups) lies inside them too.
  useLayoutEffect(() => {
    document.body.classList.toggle(quietMarks.motionOff, !motionOn);
    document.body.classList.toggle(quietMarks.blocked, locks.interactionBlocked);
    if (quiet) cancelDecorativeMotion();
  }, [quiet, motionOn, locks.interactionBlocked]);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia("(prefers-reduced-motion: reduce)");
    const onChange = () => reducedMotion() && cancelDecorativeMotion();
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);

  const hasSession = scan.session > 0;
  const floating = shownPage === "results";
  void resultSource;
  void galleryEpoch;
  void gallery;
  void resultMode;
  void settingsError;
  void cacheSettings;

  return (
    <div className={`kld-frame${maximized ? " is-maximized" : ""}`}>
      <TitleBar
        maximized={maximized}
        settingsLocked={locks.settingsLocked}
        closeDisabled={closePhase !== null}
        onAbout={openAbout}
        onSettings={openSettings}
        onToggled={() => tracker.ask()}
        onClose={() => closeFlow.request(false)}
        notify={notify}
      />
      <div className="kld-body">
        <Sidebar
          shown={shownPage}
          collapsed={navCollapsed}
          narrow={narrow}
          settingsLocked={locks.settingsLocked}
          hasSession={hasSession}
          active={locks.scanRunning || scan.recovering}
          onToggle={() => setNavCollapsed((c) => !c)}
          onNavigate={navigate}
        />
        <main className="kld-workspace" ref={workspace}>
          <MessageLine message={message} cacheStatus={hasSession ? "" : scan.cache_status} floating={floating} onDismiss={() => setMessage("")} />
          <PageBoundary page={shownPage}>
            <div hidden={shownPage !== "scan"} className="kld-page-slot">
              {shownPage === "scan" ? (
                <ScanPage
                  sources={sources}
                  selected={selected}
                  filter={scanPage.filter}
                  setup={scanPage.setup}
                  busy={locks.interactionBlocked || refreshing}
                  loading={loading}
                  refreshing={refreshing}
                  offers={{ inShell, extEvidence: features.extEvidence, virtualPartition: features.virtualPartition, acquisition: features.acquisition }}
                  stopOffered={loading && scan.source_verifying === true && splitPath === null}
                  onSelect={scanPage.select}
                  onFilter={scanPage.setFilter}
                  onSetup={scanPage.changeSetup}
                  onRefresh={refreshSources}
                  onOpenImage={scanPage.openImage}
                  onTool={openTool}
                  onStart={scanPage.startNew}
                  onStopVerification={scanPage.stopVerification}
                  quiet={quiet}
                />
              ) : null}
            </div>
            {hasSession ? (
              <div hidden={shownPage !== "results"} className="kld-page-slot" key={`results-${scan.session}`}>
                <ResultsLoadBoundary fallback={<ResultsPlaceholder scan={scan} visible={shownPage === "results"} failed onStop={() => void control("cancel_scan")} />}>
                <Suspense fallback={<ResultsPlaceholder scan={scan} visible={shownPage === "results"} failed={false} onStop={() => void control("cancel_scan")} />}>
                <Results
                  scan={scan}
                  all={snapshot.candidates}
                  source={resultSource}
                  mode={resultMode}
                  visible={shownPage === "results"}
                  settingsLocked={locks.settingsLocked}
                  suspendReads={dialog !== null || tool !== null || splitPath !== null || loading || closePhase !== null}
                  gallery={gallery}
                  galleryEpoch={galleryEpoch}
                  newScan={newScan}
                  continueDeep={() => scanPage.continueDeep(snapshot.candidates.length)}
                  resumeDeep={() => scanPage.resumeDeep(snapshot.candidates.length)}
                  notify={notify}
                  control={control}
                  onOperationChange={setResultsOperation}
                />
                </Suspense>
                </ResultsLoadBoundary>
              </div>
            ) : null}
            <div hidden={shownPage !== "sessions"} className="kld-page-slot">
              {shownPage === "sessions" ? (
                <SessionsPage
                  rows={sessions.rows}
                  loading={sessions.listLoading}
                  error={sessions.listError}
                  blocked={locks.interactionBlocked}
                  warning={cacheSettings?.warning ?? ""}
                  onRefresh={() => !locks.interactionBlocked && sessions.refreshList()}
                  onChoose={sessions.chooseFile}
                  onOpen={sessions.openByPath}
                  onDelete={sessions.askDelete}
                  onStorage={openSettings}
                />
              ) : null}
            </div>
          </PageBoundary>
        </main>
      </div>
      {dialog ? (
        <DialogFrame dialogKey={dialog} deleteCount={sessions.targets.length} inert={work.deletingSessions} onClose={() => setDialog(null)}>
          {dialog === "help" ? (
            <AboutDialog onDone={() => setDialog(null)} />
          ) : dialog === "settings" ? (
            <SettingsContent
              locked={locks.settingsLocked}
              operationBusy={locks.operationBusy}
              settings={cacheSettings}
              settingsError={settingsError}
              pendingAutosave={sessions.pendingAutosave}
              gallery={gallery}
              notifications={notifications}
              onBrowse={sessions.browseFolder}
              onDefault={() => sessions.change(null, cacheSettings?.autosave ?? true)}
              onAutosave={(on) => sessions.change(cacheSettings?.folder ?? null, on)}
              onGallery={(next) => !locks.settingsLocked && setGallery(next)}
              onNotifications={flipNotifications}
              onDone={() => setDialog(null)}
            />
          ) : dialog === "open-cache" ? (
            <OpenCacheContent path={sessions.pendingPath} blocked={locks.interactionBlocked} onCancel={() => setDialog(null)} onOpen={sessions.goOnPending} />
          ) : dialog === "delete-session" ? (
            <DeleteSessionContent
              targets={sessions.targets}
              failures={sessions.failures}
              deleting={sessions.deleting}
              disabled={locks.interactionBlocked || sessions.listLoading || !sessions.targetsValid}
              onCancel={() => setDialog(null)}
              onConfirm={sessions.confirmDelete}
            />
          ) : (
            (scanPage.dialogContent(dialog) ?? <div className="kld-dialog-placeholder" />)
          )}
        </DialogFrame>
      ) : null}
      {overlayPath !== null ? (
        <SessionOpeningOverlay
          path={overlayPath}
          stopping={sessions.stopping}
          target={snapshot.loadingTarget}
          loaded={snapshot.loadedCount}
          available={scan.available}
          onCancel={sessions.cancelOpening}
        />
      ) : null}
      {splitPath !== null ? (
        <SplitRawDialog
          path={splitPath}
          verifying={loading}
          error={scanPage.splitError}
          onSubmit={scanPage.openSplit}
          onStop={scanPage.stopSplit}
          onClose={scanPage.closeSplit}
        />
      ) : null}
      {tool?.kind === "lost" ? (
        <LostPartitionDialog
          source={tool.source}
          onRegister={scanPage.register}
          onWorking={(on) => setWork((w) => ({ ...w, lostPartitionRequest: on }))}
          onClose={() => setTool(null)}
        />
      ) : tool?.kind === "imaging" ? (
        <AcquisitionDialog
          source={tool.source}
          shellBusy={() => loading || refreshing$.current}
          setLoading={setLoading}
          onActive={(active, working) => setWork((w) => ({ ...w, acquisitionActive: active, imagingRequest: working }))}
          onRegister={(row) => {
            scanPage.register(row);
            setPage("scan");
          }}
          onClose={() => setTool(null)}
        />
      ) : tool?.kind === "health" ? (
        <StorageHealthDialog
          source={tool.source}
          session={tool.session}
          sources={sources}
          shell={healthShell}
          stopRef={healthStop}
          onClose={() => setTool(null)}
        />
      ) : tool?.kind === "ext" ? (
        <ExtEvidenceDialog
          source={tool.source}
          jobs={extJobs}
          capabilities={{ preview: features.extPreview, sessions: features.extPreview && features.extSessionRecovery }}
          working={work.extRequest}
          onClose={() => setTool(null)}
        />
      ) : null}
      <ExitDialog phase={closePhase} scanActive={scanActive} recovering={scan.recovering} onConfirm={() => closeFlow.confirm()} onDismiss={() => closeFlow.dismiss()} />
    </div>
  );
}
