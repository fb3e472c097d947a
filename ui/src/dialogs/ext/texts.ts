// The words of the preview and recovery codes, each a literal the tables
// translate; a code without one shows as itself, translated when it can be.
import { translate } from "../../i18n/translate";

const codes: Record<string, () => string> = {
  DigestMatched: () => translate("Expected digest matched"),
  DigestMismatch: () => translate("Expected digest mismatch"),
  Blocked: () => translate("Requested chunk blocked"),
  ReadFailure: () => translate("Read failure"),
  UnverifiedComplete: () => translate("Requested range returned unverified"),
  UnverifiedPartial: () => translate("Partial unverified range"),
  UnverifiedUnavailable: () => translate("No unverified bytes returned"),
  UnverifiedRead: () => translate("Unverified bytes"),
  BlockedAllocationConflict: () => translate("Current allocation conflict"),
  BlockedUnknown: () => translate("Unknown allocation"),
  BlockedDataRevoke: () => translate("Data revoke observed"),
  NotAttemptedBlockedChunk: () => translate("Not read: blocked digest chunk"),
  NotAttemptedAfterFailure: () => translate("Not read: earlier failure"),
  DiscardedDigestMismatch: () => translate("Discarded: digest mismatch"),
  DiscardedFailedChunk: () => translate("Discarded: failed digest chunk"),
  ShortReadPrefixDiscarded: () => translate("Short-read prefix discarded"),
  UnreadableShortSuffix: () => translate("Unreadable short suffix"),
  UnreadableIoRequest: () => translate("Unreadable IO request"),
  Current: () => translate("Current bytes"),
  Unverified: () => translate("Unverified bytes"),
  CurrentCensusIncomplete: () => translate("Current owner census incomplete"),
  MappingUnavailable: () => translate("Historical mapping unavailable"),
  CurrentInodeNotFreeDeleted: () => translate("Current inode is not free/deleted"),
  GenerationConflict: () => translate("Generation conflict"),
  HistoricalSlotIssue: () => translate("Historical inode slot issue"),
  GeometryContradiction: () => translate("Historical geometry contradiction"),
  MetadataRevoke: () => translate("Metadata revoke observed"),
  ExternalNodeUnsafe: () => translate("Historical mapping node unsafe"),
  HistoricalOwnerAlias: () => translate("Historical owner alias"),
  MetadataChecksumMissing: () => translate("Metadata checksum missing"),
  HistoricalGeometryIncomplete: () => translate("Historical geometry incomplete"),
  AlternativeLayout: () => translate("Alternative historical layout"),
  IncompleteCoobservedOwners: () => translate("Incomplete co-observed owners"),
  MissingChecksummedLinkedName: () => translate("Missing checksummed linked name"),
  HistoricalTransactionIssue: () => translate("Historical transaction issue"),
  RejectedJournalChain: () => translate("Rejected journal chain"),
  IncompleteHistoricalVariants: () => translate("Incomplete historical variants"),
};

/** A status or blocker code as words; an unknown one as it came. */
export function codeText(code: string): string {
  return codes[code]?.() ?? code;
}

export function previewModeText(mode: string): string {
  if (mode === "Current") return translate("Current file content");
  if (mode === "DigestVerified") return translate("Independent digest verification");
  return translate("Unverified historical salvage");
}

export function recoveryModeText(mode: string): string {
  if (mode === "Current") return translate("Copy current stream");
  if (mode === "DigestVerified") return translate("Recover full digest-matched stream");
  return translate("Save unverified segment bundle");
}

export function outcomeText(outcome: string): string {
  if (outcome === "CurrentCopy") return translate("Current stream copied");
  if (outcome === "DigestMatchedCopy") return translate("Digest-matched stream recovered");
  if (outcome === "UnverifiedBundle") return translate("Unverified segment bundle saved");
  return translate("No output created");
}
