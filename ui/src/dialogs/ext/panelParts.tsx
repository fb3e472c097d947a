// What the content preview and the recovery panel of an observation share:
// the inputs both are given, and the byte counts of a historical read.
import { translate } from "../../i18n/translate";
import type { ExtReviewModel } from "./accept";
import type { ExtJobRunner } from "./jobs";

export interface ExtPanelProps {
  sourceId: string;
  model: ExtReviewModel;
  jobs: ExtJobRunner;
  preview: boolean;
  sessions: boolean;
  /** The application's EXT working flag. */
  working: boolean;
}

export function HistoricalCounts({ h }: { h: Record<string, unknown> }) {
  return (
    <>
      <dt>{translate("Digest-matched bytes")}</dt>
      <dd>{String(h.verified_bytes)} B</dd>
      <dt>{translate("Unverified bytes")}</dt>
      <dd>{String(h.unverified_bytes)} B</dd>
      <dt>{translate("Blocked bytes")}</dt>
      <dd>{String(h.blocked_bytes)} B</dd>
      <dt>{translate("Unreadable requested bytes")}</dt>
      <dd>{String(h.unreadable_request_bytes)} B</dd>
      <dt>{translate("Discarded bytes")}</dt>
      <dd>{String(h.discarded_bytes)} B</dd>
      <dt>{translate("Not attempted bytes")}</dt>
      <dd>{String(h.not_attempted_bytes)} B</dd>
    </>
  );
}
