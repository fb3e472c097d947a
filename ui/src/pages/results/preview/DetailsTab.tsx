// The Details tab assembled: the candidate's facts with the check actions,
// the reconstruction launcher, the RAW block, photo facts and related rows.
import type { CandidateRow, ScanState } from "../../../records";
import { isRawFile } from "../recovery/model";
import { CandidateDetails } from "./details/CandidateDetails";
import { logicalMode } from "./details/format";
import { InspectActions, PhotoFacts, RawBlock, RelatedCandidates, type CheckFlags } from "./checks/CheckViews";
import type { Checks } from "./checks/useChecks";
import { ReconstructionLauncher } from "./reconstruct/ReconstructionLauncher";

export interface DetailsTabProps {
  candidate: CandidateRow;
  scan: ScanState;
  sourceId?: string | null;
  visible: boolean;
  checks: Checks;
  flags: CheckFlags;
  /** Reads are suspended (for the reconstruction launcher). */
  suspended: boolean;
  previewPhoto?: Record<string, unknown> | null;
  relation: { label: string; ids: readonly string[] } | null;
  embedded: readonly string[];
  rows: { get(id: string): CandidateRow | undefined };
  onOpenRelated: (id: string) => void;
  destinationChosen: boolean;
  extracting: boolean;
  onExtractJpeg: (c: CandidateRow) => void;
}

export function DetailsTab(p: DetailsTabProps) {
  const c = p.candidate;
  return (
    <CandidateDetails
      candidate={c}
      scan={p.scan}
      sourceId={p.sourceId}
      actions={
        <>
          <InspectActions candidate={c} checks={p.checks} flags={p.flags} />
          <ReconstructionLauncher scan={p.scan} candidate={c} visible={p.visible} disabled={p.flags.pageBusy || p.flags.previewing || p.suspended} />
          {isRawFile(c) && (
            <RawBlock candidate={c} checks={p.checks} flags={p.flags} destinationChosen={p.destinationChosen} extracting={p.extracting} onExtract={p.onExtractJpeg} />
          )}
        </>
      }
      photoFacts={c.kind === "Photos" && !c.directory ? <PhotoFacts candidate={c} previewPhoto={p.previewPhoto} checks={p.checks} flags={p.flags} /> : undefined}
      related={
        <RelatedCandidates
          candidate={c}
          relation={p.relation}
          embedded={p.embedded}
          rows={p.rows}
          logical={logicalMode(p.scan.source?.id ?? p.sourceId)}
          checks={p.checks}
          flags={p.flags}
          onOpen={p.onOpenRelated}
        />
      }
    />
  );
}
