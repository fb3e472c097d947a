// Stand-ins for the pages and dialogs the shell routes to before they exist.
// Each receives what the shell hands its real page.
import { formatBytes, translate, translateBackendMessage } from "../i18n/translate";
import type { CandidateRow, ScanState, Source } from "../records";
import type { ToolKind } from "./locks";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { X } from "lucide-react";

export interface ScanPageProps {
  sources: Source[];
  selected: string;
  busy: boolean;
  refreshing: boolean;
  onSelect: (id: string) => void;
  onRefresh: () => void;
  tools: { kind: ToolKind; label: string; enabled: boolean }[];
  onTool: (kind: ToolKind) => void;
}

export function ScanPlaceholder(p: ScanPageProps) {
  return (
    <section className="kld-page" aria-label={translate("Scan")}>
      <div className="kld-page-toolbar">
        <button type="button" className="kld-button" disabled={p.busy || p.refreshing} onClick={p.onRefresh}>
          {translate("Refresh")}
        </button>
        {p.tools.map((t) => (
          <button key={t.kind} type="button" className="kld-button" disabled={!t.enabled} onClick={() => p.onTool(t.kind)}>
            {t.label}
          </button>
        ))}
      </div>
      <ul className="kld-source-list" aria-label={translate("Sources")}>
        {p.sources.map((s) => (
          <li key={s.id} data-entrance="source-row">
            <button type="button" aria-pressed={p.selected === s.id} className={`kld-source${p.selected === s.id ? " is-selected" : ""}`} onClick={() => p.onSelect(s.id)}>
              <span className="kld-source-name">{s.name}</span>
              <span className="kld-source-fs">{translateBackendMessage(s.filesystem)}</span>
              <span className="kld-source-size">{formatBytes(s.total)}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

/** What the shell hands the results page of one session. */
export interface ResultsPageProps {
  scan: ScanState;
  all: readonly CandidateRow[];
  source: Source | null;
  mode: string;
  visible: boolean;
  settingsLocked: boolean;
  suspendReads: boolean;
  gallery: GallerySettings;
  galleryEpoch: number;
  newScan: () => void;
  continueDeep: () => void;
  resumeDeep: () => void;
  notify: (text: string) => void;
  control: (command: "pause_scan" | "resume_scan" | "cancel_scan") => Promise<void>;
  onOperationChange: (running: boolean) => void;
}

export interface GallerySettings {
  enabled: boolean;
  size: number;
  policy: string;
  cacheMb: number;
}

export function ResultsPlaceholder({ scan }: ResultsPageProps) {
  return (
    <section className="kld-page kld-results-placeholder" aria-label={translate("Results")} data-session={scan.session}>
      <p role="status">{translate("Loading results…")}</p>
    </section>
  );
}

export function SessionsPlaceholder() {
  return <section className="kld-page" aria-label={translate("Sessions")} />;
}

export function toolLabel(kind: ToolKind): string {
  switch (kind) {
    case "health":
      return translate("Storage health");
    case "ext":
      return translate("EXT metadata review");
    case "lost":
      return translate("Find lost partitions");
    case "imaging":
      return translate("Create disk image");
  }
}

export function ToolDialogPlaceholder({ kind, source, onClose }: { kind: ToolKind; source: Source; onClose: () => void }) {
  const heading = toolLabel(kind);
  return (
    <ModalOverlay isOpen isDismissable shouldCloseOnInteractOutside={(el) => !el.closest(".kld-titlebar")} onOpenChange={(o) => !o && onClose()} className="kld-backdrop">
      <Modal className="kld-dialog-panel" data-tool={kind}>
        <Dialog aria-label={heading} className="kld-dialog">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              {heading}
            </Heading>
            <button type="button" className="kld-icon-button" aria-label={translate("Close dialog")} onClick={onClose}>
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <p>{translateBackendMessage(source.name)}</p>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
