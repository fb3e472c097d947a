// The words of the evidence document's coded values, each a literal the
// tables translate; an unknown code shows as itself, translated when it can be.
import { translate } from "../../i18n/translate";
const values = {
    Allocated: () => translate("Allocated"),
    Free: () => translate("Free"),
    Unknown: () => translate("Unknown"),
    NotPresent: () => translate("Not present"),
    Verified: () => translate("Checksum verified"),
    Unverified: () => translate("Unverified"),
    Unchecksummed: () => translate("No transaction checksum"),
    Crc32cTruncatedTags: () => translate("CRC32C truncated tags"),
    Crc32cFullTags: () => translate("CRC32C full tags"),
    SameNonzeroGeneration: () => translate("Same nonzero generation"),
    DifferentGeneration: () => translate("Different generation"),
    UnknownOrZero: () => translate("Unknown or zero generation"),
    LinkedInodeVersion: () => translate("Same-transaction inode match"),
    MissingInodeVersion: () => translate("Inode version missing"),
    UnlinkedOrTypeConflict: () => translate("Unlinked or type conflict"),
    LiveRecord: () => translate("Live record"),
    SlackRecord: () => translate("Slack record"),
    UnusedSlotName: () => translate("Unused slot name"),
    LiveAllocated: () => translate("Live allocated"),
    AllocatedConflict: () => translate("Allocated conflict"),
    FreeDeletedMetadata: () => translate("Free deletion metadata"),
    FreeUnverified: () => translate("Free, unverified"),
    UnknownAllocation: () => translate("Unknown allocation"),
    MissingInodeNumber: () => translate("Missing inode number"),
    InvalidCurrentMetadata: () => translate("Invalid current metadata"),
    TypeConflict: () => translate("Type conflict"),
    ReservedInode: () => translate("Reserved inode"),
    RegularFile: () => translate("Regular file"),
    ValidatedSuperblock: () => translate("Validated journal header"),
    Unsupported: () => translate("Unsupported"),
};
/** A coded value as words; a missing one as a dash, an unknown one as it came. */
export function valueText(v) {
    if (v === null || v === undefined)
        return "—";
    const code = String(v);
    return values[code]?.() ?? code;
}
