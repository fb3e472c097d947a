// The Scan page: the storage sources with their filter, refresh and tools,
// opening an image, the scan set-up and the start button.
import { useEffect, useRef } from "react";
import { playEntrance, sourceRowRule } from "../../shell/entranceMotion";
import { HardDrive, Info, Loader2, Play, RefreshCw, Search, Square } from "lucide-react";
import { formatBytes, translate, translateBackendMessage } from "../../i18n/translate";
import type { Source } from "../../records";
import { filters, positive, shownRows, visibleSelection, ACCESS_RESTRICTED, type ScanSetup, type SourceFilter, type ToolKind, type ToolOffers } from "./model";
import { ModeCards, QuickOptions, ScanOptionsPanel, type SetupChange } from "./ScanOptions";
import { SourceTable } from "./SourceTable";
import "./scan.css";
import { StorageToolsMenu } from "./StorageToolsMenu";

export interface ScanPageProps {
  sources: Source[];
  selected: string;
  filter: SourceFilter;
  setup: ScanSetup;
  busy: boolean;
  loading: boolean;
  refreshing: boolean;
  offers: ToolOffers;
  stopOffered: boolean;
  onSelect: (id: string) => void;
  onFilter: (filter: SourceFilter) => void;
  onSetup: SetupChange;
  onRefresh: () => void;
  onOpenImage: () => void;
  onTool: (kind: ToolKind) => void;
  onStart: () => void;
  onStopVerification: () => void;
  /** Decorative motion is off or the page is quiet. */
  quiet: boolean;
}

export function ScanPage(p: ScanPageProps) {
  const rows = shownRows(p.sources, p.filter);
  // The rows enter again whenever the filter or the shown ids change.
  const root = useRef<HTMLElement>(null);
  const shownIds = rows.map((r) => r.id).join("\n");
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const frame = window.requestAnimationFrame(() => root.current && playEntrance(root.current, [sourceRowRule], !p.quiet && !p.busy));
    return () => window.cancelAnimationFrame(frame);
  }, [p.filter, shownIds]);
  const selection = visibleSelection(p.sources, p.filter, p.selected);
  const canStart = selection !== null && !p.busy && !p.loading && !(p.setup.deep && p.setup.formats.length === 0);
  const name = selection ? translateBackendMessage(selection.name) : "";
  return (
    <section className="kld-page kld-scan-page" aria-label={translate("Scan")} ref={root}>
      <div className="kld-page-head">
        <h2 className="kld-page-title">
          <Search size={18} aria-hidden="true" />
          {translate("Scan")}
        </h2>
        <div className="kld-page-actions">
          <button type="button" className="kld-icon-button" aria-label={translate("Refresh sources")} title={translate("Refresh sources")} disabled={p.busy} onClick={p.onRefresh}>
            <RefreshCw size={16} className={p.refreshing ? "kld-spin" : undefined} aria-hidden="true" />
          </button>
          <StorageToolsMenu offers={p.offers} selection={selection} busy={p.busy} onTool={p.onTool} />
          <button type="button" className="kld-button is-primary" disabled={p.busy} onClick={p.onOpenImage}>
            {translate("Open image")}
          </button>
        </div>
      </div>
      <div className="kld-panel kld-source-panel">
        <div className="kld-panel-head">
          <h3>{translate("Storage sources")}</h3>
          <span className="kld-muted">
            {p.sources.length} {translate("detected")}
          </span>
        </div>
        <div role="group" aria-label={translate("Source type")} className="kld-segmented">
          {filters.map((f) => (
            <button key={f.id} type="button" aria-pressed={p.filter === f.id} disabled={p.busy} onClick={() => p.onFilter(f.id)}>
              {translate(f.label)}
            </button>
          ))}
        </div>
        <SourceTable rows={rows} selected={p.selected} busy={p.busy} refreshing={p.refreshing} onSelect={p.onSelect} />
        {selection && selection.filesystem === ACCESS_RESTRICTED ? (
          <p className="kld-note kld-info-note">
            <Info size={16} aria-hidden="true" />
            {translate("Linux could not open this device. Check the device connection and access policy.")}
          </p>
        ) : null}
      </div>
      <div className="kld-panel kld-setup-panel">
        <div className="kld-panel-head">
          <h3>{translate("Scan mode")}</h3>
        </div>
        <ModeCards setup={p.setup} busy={p.busy} onChange={p.onSetup} />
        {p.setup.deep ? (
          <ScanOptionsPanel setup={p.setup} busy={p.busy} onChange={p.onSetup} />
        ) : (
          <QuickOptions setup={p.setup} busy={p.busy} selection={selection} onChange={p.onSetup} />
        )}
        <div className="kld-action-row">
          <HardDrive size={16} aria-hidden="true" />
          <span className="kld-muted">{translate("Source")}</span>
          {selection ? (
            <strong className="kld-clip" dir="auto" title={name}>
              {name}
            </strong>
          ) : (
            <span>{translate("Choose a source")}</span>
          )}
          {selection && positive(selection.total) ? <span className="kld-num">{formatBytes(selection.total)}</span> : null}
          <span className="kld-spacer" />
          {p.stopOffered ? (
            <button type="button" className="kld-button" onClick={p.onStopVerification}>
              <Square size={14} aria-hidden="true" />
              {translate("Stop verification")}
            </button>
          ) : null}
          <button type="button" className="kld-button is-primary" disabled={!canStart} onClick={p.onStart}>
            {p.loading ? <Loader2 className="kld-spin" size={16} aria-hidden="true" /> : <Play size={16} aria-hidden="true" />}
            {p.setup.deep ? translate("Start Deep Scan") : translate("Start Quick Scan")}
          </button>
        </div>
      </div>
    </section>
  );
}
