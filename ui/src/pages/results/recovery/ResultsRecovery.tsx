// The recovery side of the Results page in one place: the footer with its
// gates and report, the on-demand checks, the Details tab that offers them,
// and the salvage action of the preview pane, all run through the page's
// operation slot.
import { useCallback, useMemo, useState, type ReactNode } from "react";
import type { CandidateRow, ScanState } from "../../../records";
import type { RowList } from "../../../sync/rowStore";
import { DetailsTab } from "../preview/DetailsTab";
import { PhotoMetadataDialog, RawReportDialog } from "../preview/checks/CheckViews";
import { useChecks, type RawResultsState } from "../preview/checks/useChecks";
import type { PreviewPayload } from "../preview/types";
import type { Relations } from "../tree";
import { RecoveryFooter } from "./RecoveryFooter";
import { useRecovery } from "./useRecovery";

export interface ResultsRecoveryInput {
  scan: ScanState;
  sourceId: string | null;
  /** The loaded rows, in list order. */
  rows: RowList;
  checked: ReadonlySet<string>;
  /** The checkable ids of the current view's rows. */
  viewIds: ReadonlySet<string>;
  onClearChecked: () => void;
  /** The focused candidate, the one the preview pane shows. */
  focused: CandidateRow | null;
  visible: boolean;
  /** The page's busy flag, without this side's own dialogs. */
  pageBusy: boolean;
  operationRunning: boolean;
  /** Reads are suspended by the shell or the page. */
  suspended: boolean;
  galleryEpoch: number;
  relations: Relations;
  onOpenRelated: (id: string) => void;
  /** The page's operation slot: false when it refuses the work. */
  run: (kind: string, work: () => Promise<void>) => boolean;
  notify: (text: string) => void;
  onOptionsOpening?: () => void;
  /** The page's RAW validation results, which its status filter and grid read. */
  raw?: RawResultsState;
}

export function useResultsRecovery(i: ResultsRecoveryInput) {
  const [preview, setPreview] = useState<{ loading: boolean; reply: PreviewPayload | null }>({ loading: false, reply: null });
  const { run, notify } = i;
  // The slot runs the work later (after the thumbnail reads drain): the
  // promise settles when the work has ended, or at once when it is refused.
  const runOperation = useCallback(
    (kind: string, work: () => Promise<void>) =>
      new Promise<boolean>((resolve) => {
        const accepted = run(kind, async () => {
          try {
            await work();
          } finally {
            resolve(true);
          }
        });
        if (!accepted) resolve(false);
      }),
    [run],
  );
  const recovery = useRecovery({
    scan: i.scan,
    pageBusy: i.pageBusy,
    previewLoading: preview.loading,
    runOperation: async (name, work) => void (await runOperation(name, work)),
    notify,
  });
  const checks = useChecks({ scan: i.scan, selected: i.focused, galleryEpoch: i.galleryEpoch, runOperation, notify, raw: i.raw });
  // The rows the details may list beside the candidate: its related ones.
  const byId = i.relations.rows;
  // The checked photos the file toolbar's "Read EXIF" reads, in the order
  // they were checked, and the ones its dialog captured when it opened. Both
  // are found by one pass over the rows, made only while something is
  // checked or the dialog is open: no map of every row is kept.
  const checkedPhotos = useMemo(() => {
    if (i.checked.size === 0) return [];
    const found = rowsWithIds(i.rows, i.checked);
    const out: CandidateRow[] = [];
    for (const id of i.checked) {
      const r = found.get(id);
      if (r && r.recoverable && !r.directory && r.kind === "Photos") out.push(r);
    }
    return out;
  }, [i.checked, i.rows]);
  const [photoDialog, setPhotoDialog] = useState<readonly CandidateRow[] | null>(null);
  // The captured photos as the rows now hold them (a batch fills their metadata in).
  const captured = useMemo(() => {
    if (photoDialog === null) return null;
    const found = rowsWithIds(i.rows, new Set(photoDialog.map((r) => r.id)));
    return photoDialog.map((r) => found.get(r.id) ?? r);
  }, [photoDialog, i.rows]);
  const onPreviewState = useCallback((s: { loading: boolean; reply: PreviewPayload | null }) => setPreview(s), []);

  const gateOpen = recovery.gateOpen;
  const pageBusy = i.pageBusy || gateOpen;
  const inspecting = checks.running !== null;
  const flags = {
    pageBusy,
    previewing: preview.loading,
    operationRunning: i.operationRunning,
    cacheBusy: i.scan.cache_busy,
    scanState: i.scan.state,
    sourceBlocked: i.scan.source_blocked,
  };
  const c = i.focused;
  const relation = c ? (i.relations.byId.get(c.id) ?? null) : null;
  const details: ReactNode = c ? (
    <DetailsTab
      candidate={c}
      scan={i.scan}
      sourceId={i.sourceId}
      visible={i.visible}
      checks={checks}
      flags={flags}
      suspended={i.suspended}
      previewPhoto={(preview.reply?.photo as Record<string, unknown> | undefined) ?? null}
      relation={relation ? { label: relation.label, ids: relation.ids } : null}
      embedded={i.relations.embedded.get(c.id) ?? []}
      rows={byId}
      onOpenRelated={i.onOpenRelated}
      destinationChosen={recovery.destination !== ""}
      extracting={recovery.running === "embedded"}
      onExtractJpeg={(row) => recovery.start("embedded", [row], "jpeg")}
    />
  ) : undefined;

  const footer = (
    <>
      <RecoveryFooter
        recovery={recovery}
        rows={i.rows}
        checked={i.checked}
        viewIds={i.viewIds}
        onClearChecked={i.onClearChecked}
        operationRunning={i.operationRunning}
        pageBusy={pageBusy}
        previewLoading={preview.loading}
        inspecting={inspecting}
        recovering={i.scan.recovering}
        cacheBusy={i.scan.cache_busy}
        onOptionsOpening={i.onOptionsOpening}
      />
      <RawReportDialog checks={checks} />
      {captured ? <PhotoMetadataDialog photos={captured} checks={checks} flags={flags} onClose={() => setPhotoDialog(null)} /> : null}
    </>
  );

  return {
    footer,
    details,
    onPreviewState,
    salvage: {
      destinationChosen: recovery.destination !== "",
      running: recovery.running === "salvage",
      inspecting,
      start: (row: CandidateRow) => recovery.start("salvage", [row], "original"),
    },
    /** The overwrite or same-disk question is open: the page counts as busy. */
    gateOpen,
    /** A dialog of this side is open: reads wait. */
    dialogsOpen: gateOpen || recovery.report !== null || checks.rawReport !== null || photoDialog !== null,
    /** A preview of the pane is loading. */
    previewLoading: preview.loading,
    /** The checked photos "Read EXIF" would read, and its opener. */
    photoCount: checkedPhotos.length,
    openPhotos: () => {
      checks.clearPhotoProgress();
      setPhotoDialog(checkedPhotos);
    },
  };
}

function rowsWithIds(rows: RowList, ids: ReadonlySet<string>): Map<string, CandidateRow> {
  const found = new Map<string, CandidateRow>();
  for (const i of rows.indicesOf(ids)) {
    const r = rows.at(i);
    if (!found.has(r.id)) found.set(r.id, r);
  }
  return found;
}
