// The header of the Results page: badge, source and mode, commands, tiles,
// status and cache, live progress, alert line and the details popover.
import { useEffect, useRef, useState } from "react";
import { Activity, AlertTriangle, Check, ChevronDown, Database, HardDrive, Info, Loader2, Save, X } from "lucide-react";
import * as cmd from "../../commands";
import { displayPath, formatBytes, formatClock, formatCount, translate, translateBackendMessage } from "../../i18n/translate";
import type { ScanState, Source } from "../../records";
import { alertLine, averageRead, backingNotes, badge, cacheDescriptor, isScanActive, modeLabel, progressView } from "./header";

export interface ScanHeaderProps {
  scan: ScanState;
  source: Source | null;
  mode: string;
  loaded: number;
  loadedBytes: bigint;
  operation: string | null;
  pageBusy: boolean;
  previewLoading: boolean;
  newScanDisabled: boolean;
  inShell: boolean;
  control: (command: "pause_scan" | "resume_scan" | "cancel_scan") => Promise<void>;
  run: (kind: string, work: () => Promise<void>) => void;
  newScan: () => void;
  continueDeep: () => void;
  resumeDeep: () => void;
  saveAs: () => Promise<string | null>;
  notify: (text: string) => void;
}

function Tile({ label, value, hint, icon }: { label: string; value: string; hint?: string; icon: React.ReactNode }) {
  const cls = label === "Scanned" || label === "Read" || label === "Loaded size" ? "metric-volume" : label === "Read speed" ? "metric-speed" : "metric-standard";
  const title = `${translate(label)}: ${value}${hint ? ` · ${translate(hint)}` : ""}`;
  return (
    <div className={`kld-metric ${cls}`} title={title} data-entrance="result-tab">
      {icon}
      <span className="kld-metric-value">{value}</span>
      <span className="kld-metric-label">{translate(label)}</span>
    </div>
  );
}

export function ScanHeader(p: ScanHeaderProps) {
  const { scan } = p;
  const active = isScanActive(scan.state);
  const b = badge(scan, p.operation);
  const cache = cacheDescriptor(scan);
  const alert = alertLine(scan, cache);
  const recoveryRuns = scan.recovering || p.operation === "recover" || p.operation === "embedded" || p.operation === "salvage";
  const prog = progressView(scan, recoveryRuns);
  const [details, setDetails] = useState(false);
  const [menu, setMenu] = useState(false);
  const [cachePath, setCachePath] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const popRef = useRef<HTMLDivElement>(null);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const cacheRef = useRef<HTMLButtonElement>(null);
  const saveRef = useRef<HTMLDivElement>(null);
  const optionsRef = useRef<HTMLButtonElement>(null);
  const sourceName = p.source ? translateBackendMessage(p.source.name) : null;
  const ml = translate(modeLabel(scan.operation, p.mode));
  const journal = scan.usn_journal === true;
  const saveDisabled = p.pageBusy || p.previewLoading || p.loaded === 0;
  const actionDisabled = p.pageBusy || p.previewLoading;
  const saving = p.operation === "save-session" || p.operation === "save-as";

  useEffect(() => {
    if (!details) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopImmediatePropagation();
        setDetails(false);
        toggleRef.current?.focus();
      }
    };
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (popRef.current?.contains(t) || toggleRef.current?.contains(t) || cacheRef.current?.contains(t)) return;
      setDetails(false);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onDown, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onDown, true);
    };
  }, [details]);

  useEffect(() => {
    setCachePath(null);
    setCopied(false);
    if (!details || !cache.savedFile || !p.inShell) return;
    let live = true;
    cmd.sessionCachePath(scan.session).then(
      (path) => live && setCachePath(path),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [details, cache.savedFile, p.inShell, scan.session, scan.cache_status]);

  useEffect(() => {
    if (saveDisabled) setMenu(false);
  }, [saveDisabled]);
  useEffect(() => {
    if (!menu) return;
    const onDown = (e: PointerEvent) => {
      if (!saveRef.current?.contains(e.target as Node)) setMenu(false);
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [menu]);

  const tiles: React.ReactNode[] = [<Tile key="found" label="Found" value={formatCount(scan.found)} icon={<Database size={14} aria-hidden="true" />} />];
  if (active) {
    tiles.push(<Tile key="speed" label="Read speed" value={scan.state === "scanning" ? `${formatBytes(scan.read_rate)}/s` : "—"} hint="Recent engine read throughput" icon={<Activity size={14} aria-hidden="true" />} />);
    if (scan.phase === "search" && /^[0-9]+$/.test(scan.total) && BigInt(scan.total) > 0n)
      tiles.push(<Tile key="scanned" label="Scanned" value={`${formatBytes(scan.scanned)} / ${formatBytes(scan.total)}`} icon={<HardDrive size={14} aria-hidden="true" />} />);
    else tiles.push(<Tile key="read" label="Read" value={formatBytes(scan.bytes_read)} icon={<HardDrive size={14} aria-hidden="true" />} />);
  } else tiles.push(<Tile key="loaded" label="Loaded size" value={formatBytes(p.loadedBytes)} icon={<HardDrive size={14} aria-hidden="true" />} />);
  tiles.push(<Tile key="elapsed" label="Elapsed" value={formatClock(scan.elapsed)} icon={<Activity size={14} aria-hidden="true" />} />);

  const cacheIcon =
    cache.tone === "busy" ? <Loader2 size={14} className="kld-spin" aria-hidden="true" /> : cache.tone === "warning" ? <AlertTriangle size={14} aria-hidden="true" /> : cache.tone === "success" ? <Check size={14} aria-hidden="true" /> : <Database size={14} aria-hidden="true" />;
  const cacheTitle = cache.statusTitle !== null ? translateBackendMessage(cache.statusTitle) : translate(cache.label);

  let progressValue = "";
  if (prog.counts !== null) progressValue = `${prog.counts} · ${prog.percent}%`;
  else if (prog.percent !== null && prog.suffix !== null) progressValue = `${prog.percent}${translate(prog.suffix)}`;

  const alertText = [
    ...(alert.alert !== null ? [translate(alert.alert)] : alert.message !== null ? [translateBackendMessage(alert.message)] : []),
    ...(alert.readErrors ? [`${formatCount(scan.errors)} ${translate("read errors ·")} ${formatBytes(scan.unreadable)} ${translate("unreadable")}`] : []),
  ].join(" · ");

  const avg = averageRead(scan.bytes_read, scan.read_requests);
  const copy = async () => {
    if (cachePath === null) return;
    try {
      await navigator.clipboard.writeText(displayPath(cachePath));
      setCopied(true);
    } catch {
      const field = popRef.current?.querySelector<HTMLInputElement>("input[data-cache-path]");
      field?.focus();
      field?.select();
    }
  };

  return (
    <section className="kld-scan-header" aria-label={translate("Scan session")}>
      <div className="kld-header-title">
        <h1>{translate("Results")}</h1>
        <span className={`session-state state-${b.tone}`}>{translate(b.label)}</span>
        <span className="kld-header-source" title={`${sourceName ?? translate("Source")} · ${ml}`}>
          <HardDrive size={14} aria-hidden="true" />
          <span>{sourceName ?? translate("Source")}</span>
          <span className="kld-mode-label">{ml}</span>
        </span>
        <div className="kld-header-commands">
          {active ? (
            <>
              <button type="button" className="kld-button" disabled={scan.state === "cancelling"} onClick={() => void p.control(scan.state === "paused" ? "resume_scan" : "pause_scan")}>
                {translate(scan.state === "paused" ? "Resume" : "Pause")}
              </button>
              <button type="button" className="kld-button" disabled={scan.state === "cancelling"} onClick={() => void p.control("cancel_scan")}>
                {translate("Stop")}
              </button>
            </>
          ) : scan.source_verifying === true ? (
            <button type="button" className="kld-button" onClick={() => void p.control("cancel_scan")}>
              {translate("Stop")}
            </button>
          ) : (
            <>
              {p.loaded > 0 && !journal ? (
                <button
                  type="button"
                  className="kld-button"
                  disabled={actionDisabled}
                  title={translate(p.mode === "quick" || p.mode === "quick-check" ? "Continue as Deep Scan" : "Extend / restart Deep")}
                  onClick={() => p.run("continue", async () => p.continueDeep())}
                >
                  {translate(p.mode === "quick" || p.mode === "quick-check" ? "Deep scan" : "Extend scan")}
                </button>
              ) : null}
              {!journal && scan.checkpoint !== null && scan.checkpoint.next_window < scan.checkpoint.windows ? (
                <button type="button" className="kld-button" disabled={actionDisabled} onClick={() => p.run("continue", async () => p.resumeDeep())}>
                  {translate("Resume deep")}
                </button>
              ) : null}
              <div
                className="kld-save-group"
                ref={saveRef}
                onBlur={(e) => {
                  if (!saveRef.current?.contains(e.relatedTarget as Node | null)) setMenu(false);
                }}
              >
                <button type="button" className="kld-button" disabled={saveDisabled} onClick={() => p.run("save-session", async () => void (await cmd.saveSession(null)))}>
                  {saving ? <Loader2 size={14} className="kld-spin" aria-hidden="true" /> : <Save size={14} aria-hidden="true" />}
                  {translate("Save session")}
                </button>
                <button
                  type="button"
                  ref={optionsRef}
                  className="kld-icon-button"
                  aria-label={translate("Save options")}
                  aria-haspopup="menu"
                  aria-expanded={menu}
                  disabled={saveDisabled}
                  onClick={() => setMenu((m) => !m)}
                >
                  <ChevronDown size={14} aria-hidden="true" />
                </button>
                {menu ? (
                  <div
                    role="menu"
                    className="kld-menu kld-fade-in is-menu"
                    onKeyDown={(e) => {
                      if (e.key === "Escape") {
                        setMenu(false);
                        optionsRef.current?.focus();
                      }
                    }}
                  >
                    <button
                      type="button"
                      role="menuitem"
                      autoFocus
                      onClick={() => {
                        setMenu(false);
                        p.run("save-as", async () => {
                          const folder = await p.saveAs();
                          if (folder !== null) await cmd.saveSession(folder);
                        });
                      }}
                    >
                      {translate("Save session as")}
                    </button>
                  </div>
                ) : null}
              </div>
              <button type="button" className="kld-button kld-primary" disabled={p.newScanDisabled} onClick={p.newScan}>
                {translate("New scan")}
              </button>
            </>
          )}
          <button type="button" ref={toggleRef} className="kld-icon-button" aria-label={translate("Session details")} aria-expanded={details} onClick={() => setDetails((d) => !d)}>
            <Info size={16} aria-hidden="true" />
          </button>
        </div>
      </div>
      <div className="kld-header-metrics">
        {tiles}
        <div className="kld-header-status">
          {p.loaded < scan.found ? (
            <span className="kld-loading-count" title={translate(" · Loaded {loaded} of {total}", { loaded: formatCount(p.loaded), total: formatCount(scan.found) }).trim()}>
              <Loader2 size={14} className="kld-spin" aria-hidden="true" />
              {`${formatCount(p.loaded)}/${formatCount(scan.found)}`}
            </span>
          ) : null}
          <button type="button" ref={cacheRef} className={`kld-cache-button cache-${cache.tone}`} title={cacheTitle} onClick={() => setDetails((d) => !d)}>
            {cacheIcon}
            {translate(cache.label)}
          </button>
        </div>
      </div>
      {active || recoveryRuns ? (
        <div className="kld-live-progress">
          <span className="kld-progress-caption">{translate(prog.caption)}</span>
          <span className="kld-progress-value">{progressValue}</span>
          <div
            role="progressbar"
            aria-label={translate(prog.caption)}
            aria-valuenow={prog.percent ?? undefined}
            aria-valuemin={0}
            aria-valuemax={100}
            className={`kld-progress${prog.indeterminate ? " is-indeterminate" : ""}`}
          >
            <div className="kld-progress-fill" style={prog.indeterminate ? undefined : { width: `${prog.percent ?? 0}%` }} />
          </div>
        </div>
      ) : null}
      {alert.shown ? (
        <div className={`kld-header-alert${alert.attention ? " is-attention" : ""}`}>
          {alert.attention ? <AlertTriangle size={14} aria-hidden="true" /> : <Activity size={14} aria-hidden="true" />}
          <span>{alertText}</span>
          {alert.attention ? (
            <button type="button" className="kld-link" onClick={() => setDetails(true)}>
              {translate("Details")}
            </button>
          ) : null}
        </div>
      ) : null}
      {details ? (
        <div className="kld-popover kld-fade-in" role="dialog" aria-label={translate("Session details")} ref={popRef}>
          <div className="kld-popover-head">
            <h2>{translate("Session details")}</h2>
            <button type="button" className="kld-icon-button" aria-label={translate("Close dialog")} onClick={() => setDetails(false)}>
              <X size={14} aria-hidden="true" />
            </button>
          </div>
          <dl>
            <dt>{translate("Scan mode")}</dt>
            <dd>{ml}</dd>
            <dt>{translate("Source")}</dt>
            <dd>{sourceName ?? "—"}</dd>
            <dt>{translate("Bytes read")}</dt>
            <dd>{formatBytes(scan.bytes_read)}</dd>
            <dt>{translate("I/O requests")}</dt>
            <dd>{formatCount(scan.read_requests)}</dd>
            <dt>{translate("Average read")}</dt>
            <dd>{avg === null ? "—" : `${formatBytes(avg)}/read`}</dd>
            <dt>{translate("Elapsed")}</dt>
            <dd>{formatClock(scan.elapsed)}</dd>
            <dt>{translate("Avg.")}</dt>
            <dd>{`${formatBytes(scan.speed)}/s`}</dd>
            <dt>{translate("Read errors")}</dt>
            <dd>{formatCount(scan.errors)}</dd>
            <dt>{translate("Unreadable bytes")}</dt>
            <dd>{formatBytes(scan.unreadable)}</dd>
            {scan.checkpoint ? (
              <>
                <dt>{translate("Checkpoint")}</dt>
                <dd>{`${scan.checkpoint.next_window}/${scan.checkpoint.windows}`}</dd>
              </>
            ) : null}
          </dl>
          {alert.showMessage ? <p>{translateBackendMessage(scan.message)}</p> : null}
          <div className="kld-cache-block">
            <span className={`cache-${cache.tone}`}>
              {cacheIcon}
              {translate(cache.label)}
            </span>
            {backingNotes[scan.cache_identity] ? <p>{translate(backingNotes[scan.cache_identity])}</p> : null}
            {cachePath !== null ? (
              <div role="group" aria-label={translate("Current session cache")}>
                <label>
                  {translate("Path")}
                  <input data-cache-path readOnly value={displayPath(cachePath)} onFocus={(e) => e.currentTarget.select()} />
                </label>
                <button type="button" className="kld-button" onClick={() => cmd.openSessionCacheLocation(scan.session).catch((e: unknown) => p.notify(cmd.errorText(e)))}>
                  {translate("Open location")}
                </button>
                <button type="button" className="kld-button" onClick={() => void copy()}>
                  {translate(copied ? "Copied" : "Copy path")}
                </button>
              </div>
            ) : null}
            {(scan.cache_state === "failed" || scan.cache_state === "metadata_only") && scan.cache_status !== "" ? (
              <p className="kld-warning">{translateBackendMessage(scan.cache_status)}</p>
            ) : null}
          </div>
        </div>
      ) : null}
    </section>
  );
}
