import { jsx as _jsx, Fragment as _Fragment, jsxs as _jsxs } from "react/jsx-runtime";
import { isRawFile } from "../recovery/model";
import { CandidateDetails } from "./details/CandidateDetails";
import { logicalMode } from "./details/format";
import { InspectActions, PhotoFacts, RawBlock, RelatedCandidates } from "./checks/CheckViews";
import { ReconstructionLauncher } from "./reconstruct/ReconstructionLauncher";
export function DetailsTab(p) {
    const c = p.candidate;
    return (_jsx(CandidateDetails, { candidate: c, scan: p.scan, sourceId: p.sourceId, actions: _jsxs(_Fragment, { children: [_jsx(InspectActions, { candidate: c, checks: p.checks, flags: p.flags }), _jsx(ReconstructionLauncher, { scan: p.scan, candidate: c, visible: p.visible, disabled: p.flags.pageBusy || p.flags.previewing || p.suspended }), isRawFile(c) && (_jsx(RawBlock, { candidate: c, checks: p.checks, flags: p.flags, destinationChosen: p.destinationChosen, extracting: p.extracting, onExtract: p.onExtractJpeg }))] }), photoFacts: c.kind === "Photos" && !c.directory ? _jsx(PhotoFacts, { candidate: c, previewPhoto: p.previewPhoto, checks: p.checks, flags: p.flags }) : undefined, related: _jsx(RelatedCandidates, { candidate: c, relation: p.relation, embedded: p.embedded, rows: p.rows, logical: logicalMode(p.scan.source?.id ?? p.sourceId), checks: p.checks, flags: p.flags, onOpen: p.onOpenRelated }) }));
}
