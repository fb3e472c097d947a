// The Results page's right-hand pane: the selected candidate's preview, its
// first bytes in hex, or its details, with the JPEG salvage view for photos.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Image as ImageIcon, LoaderCircle, PanelRightClose, PanelRightOpen, RefreshCw } from "lucide-react";
import { translate } from "../../../i18n/translate";
import type { CandidateRow, ScanState } from "../../../records";
import { mayRequest, previewKey, standInMessage, type PreviewTab } from "./model";
import { CandidateDetails } from "./details/CandidateDetails";
import { PhotoViewer } from "./PhotoViewer";
import { PreviewContent } from "./PreviewContent";
import type { PreviewPayload } from "./types";
import { usePreview } from "./usePreview";
import "./preview.css";

export interface PreviewPaneProps {
  scan: ScanState;
  /** The one selected candidate, or null. */
  candidate: CandidateRow | null;
  /** The Results page is the page shown. */
  visible: boolean;
  /** Whether the pane is shown, and its toggle. */
  shown: boolean;
  onShownChange: (shown: boolean) => void;
  /** No new reads start: shell or page dialog, running operation, busy cache. */
  suspended: boolean;
  /** A page operation runs. */
  operationRunning: boolean;
  /** The page's busy flag. */
  pageBusy: boolean;
  galleryPolicy: string;
  galleryEpoch: number;
  /** The Details tab's content, when the page gives more than the candidate's own facts. */
  details?: ReactNode;
  /** Told when a preview starts or stops loading, and which reply is loaded. */
  onPreviewState?: (state: { loading: boolean; reply: PreviewPayload | null }) => void;
  /** The salvage recovery of this candidate, when the page offers one. */
  salvage?: { destinationChosen: boolean; running: boolean; inspecting: boolean; start: (candidate: CandidateRow) => void };
  /** Raised by the page to show the "Preview" tab (a candidate opened from elsewhere). */
  previewTabRequest?: number;
}

const TABS: PreviewTab[] = ["Preview", "Hex", "Details"];

function useLocalEpoch(scan: ScanState): number {
  const [epoch, setEpoch] = useState(0);
  const opening = scan.phase === "opening";
  const previous = useRef({ opening, operation: scan.operation });
  useEffect(() => {
    const before = previous.current;
    previous.current = { opening, operation: scan.operation };
    if ((before.opening !== opening || before.operation !== scan.operation) && (opening || scan.operation !== "")) setEpoch((n) => n + 1);
  }, [opening, scan.operation]);
  return epoch;
}

export function PreviewPane(p: PreviewPaneProps) {
  const [tab, setTab] = useState<PreviewTab>("Preview");
  const [salvage, setSalvage] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const [viewerOpen, setViewerOpen] = useState(false);
  const localEpoch = useLocalEpoch(p.scan);
  const c = p.candidate;

  useEffect(() => setSalvage(false), [c?.id, p.scan.session]);
  useEffect(() => {
    if (p.previewTabRequest) setTab("Preview");
  }, [p.previewTabRequest]);

  const key = previewKey({
    session: p.scan.session,
    candidate: c,
    sourceBlocked: p.scan.source_blocked,
    tab,
    salvage,
    galleryEpoch: p.galleryEpoch,
    localEpoch,
    refresh,
  });
  useEffect(() => setViewerOpen(false), [key]);

  const allowed = mayRequest({ visible: p.visible, shown: p.shown, key, suspended: p.suspended, scan: p.scan });
  const { loaded, loading } = usePreview({
    key,
    allowed,
    session: p.scan.session,
    candidateId: c?.id ?? "",
    tab,
    salvage,
    scanState: p.scan.state,
    policy: p.galleryPolicy,
    operationRunning: p.operationRunning,
    sourceBlocked: p.scan.source_blocked,
  });

  const reported = loaded?.reply ?? null;
  const onPreviewState = p.onPreviewState;
  useEffect(() => onPreviewState?.({ loading, reply: reported }), [loading, reported, onPreviewState]);

  if (!p.shown) {
    return (
      <aside className="kld-preview-pane is-collapsed" aria-label={translate("Preview")}>
        <button type="button" className="kld-icon-button" aria-label={translate("Expand preview pane")} title={translate("Expand preview pane")} onClick={() => p.onShownChange(true)}>
          <PanelRightOpen size={16} aria-hidden="true" />
        </button>
        <span className="kld-preview-strip">{translate("Preview")}</span>
      </aside>
    );
  }

  const message = c ? standInMessage(p.scan, c, loaded?.error || null) : null;
  const reply = loaded?.reply ?? null;
  const retry = message !== null && !reply;
  const photoSalvage = !!c && c.kind === "Photos" && c.recoverable && !c.directory && tab === "Preview";

  const onTabKey = (e: React.KeyboardEvent, index: number) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    let next = index + step;
    if (e.key === "Home") next = 0;
    else if (e.key === "End") next = TABS.length - 1;
    else if (step === 0) return;
    e.preventDefault();
    next = (next + TABS.length) % TABS.length;
    setTab(TABS[next]!);
    (e.currentTarget.parentElement?.children[next] as HTMLElement | undefined)?.focus();
  };

  return (
    <aside className="kld-preview-pane" aria-label={translate("Preview")}>
      <div className="kld-preview-head">
        <div role="tablist" aria-label={translate("Preview")} className="kld-preview-tabs">
          {TABS.map((t, i) => (
            <button
              key={t}
              type="button"
              role="tab"
              id={`kld-preview-tab-${t}`}
              aria-selected={tab === t}
              aria-controls="kld-preview-panel"
              tabIndex={tab === t ? 0 : -1}
              className={`kld-preview-tab${tab === t ? " is-active" : ""}`}
              data-entrance="result-tab"
              onClick={() => setTab(t)}
              onKeyDown={(e) => onTabKey(e, i)}
            >
              {translate(t)}
            </button>
          ))}
        </div>
        <button type="button" id="preview-pane-toggle" className="kld-icon-button" aria-label={translate("Collapse preview pane")} title={translate("Collapse preview pane")} onClick={() => p.onShownChange(false)}>
          <PanelRightClose size={16} aria-hidden="true" />
        </button>
      </div>
      <div id="kld-preview-panel" role="tabpanel" aria-labelledby={`kld-preview-tab-${tab}`} className="kld-preview-body">
        {!c ? (
          <div className="kld-preview-empty">
            <ImageIcon size={28} aria-hidden="true" />
            <span>{translate("Select a file to preview.")}</span>
          </div>
        ) : (
          <>
            <div className="kld-preview-title">
              <ImageIcon size={16} aria-hidden="true" />
              <span className="kld-preview-name" title={c.name}>
                {c.name}
              </span>
              {key !== "" && (
                <button
                  type="button"
                  className="kld-icon-button"
                  aria-label={translate(retry ? "Retry preview" : "Refresh preview")}
                  title={translate(retry ? "Retry preview" : "Refresh preview")}
                  disabled={p.suspended || loading || (!reply && message === null)}
                  onClick={() => setRefresh((n) => n + 1)}
                >
                  <RefreshCw size={14} className={loading ? "kld-spin" : undefined} aria-hidden="true" />
                </button>
              )}
            </div>
            {tab === "Details" ? (
              (p.details ?? <CandidateDetails candidate={c} scan={p.scan} />)
            ) : (
              <>
                {photoSalvage && (
                  <div className="kld-preview-salvage">
                    <button type="button" className="kld-button" disabled={p.pageBusy || loading} onClick={() => setSalvage((s) => !s)}>
                      {translate(salvage ? "Original preview" : "Try JPEG salvage")}
                    </button>
                    {salvage && <p className="kld-preview-note">{translate("Derived image, not verified original. Saving requires a destination.")}</p>}
                    {salvage && reply?.kind === "image" && p.salvage && (
                      <button
                        type="button"
                        className="kld-button"
                        aria-busy={p.salvage.running}
                        disabled={!p.salvage.destinationChosen || p.pageBusy || loading || p.salvage.inspecting || p.salvage.running}
                        onClick={() => p.salvage?.start(c)}
                      >
                        {p.salvage.running ? (
                          <>
                            <LoaderCircle size={14} className="kld-spin" aria-hidden="true" />
                            {translate("Saving PNG…")}
                          </>
                        ) : (
                          translate("Save salvaged PNG to Recover to")
                        )}
                      </button>
                    )}
                  </div>
                )}
                <PreviewContent
                  reply={message !== null ? null : reply}
                  loading={message !== null ? false : loading}
                  error={message ?? ""}
                  candidate={c}
                  onExpand={() => setViewerOpen(true)}
                  suspended={p.suspended}
                />
              </>
            )}
          </>
        )}
      </div>
      {viewerOpen && c && reply?.kind === "image" && <PhotoViewer key={`${p.scan.session}:${c.id}`} reply={reply} name={c.name} onClose={() => setViewerOpen(false)} />}
    </aside>
  );
}
