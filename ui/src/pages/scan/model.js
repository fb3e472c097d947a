export function sourceType(s) {
    if (s.image)
        return "Image";
    return s.id.startsWith("physical-") ? "Disk" : "Volume";
}
export const filters = [
    { id: "all", label: "All sources" },
    { id: "volume", label: "Volumes" },
    { id: "physical", label: "Disks" },
    { id: "image", label: "Images" },
];
export function shownRows(sources, filter) {
    switch (filter) {
        case "all":
            return [...sources];
        case "volume":
            return sources.filter((s) => sourceType(s) === "Volume");
        case "physical":
            return sources.filter((s) => sourceType(s) === "Disk");
        case "image":
            return sources.filter((s) => s.image);
    }
}
/** The shown row with the selected id; a hidden selection counts as none. */
export function visibleSelection(sources, filter, selected) {
    if (!selected)
        return null;
    return shownRows(sources, filter).find((s) => s.id === selected) ?? null;
}
export const ACCESS_RESTRICTED = "Access restricted";
export const storageColumns = [
    { label: "Partition type", field: "partitionType" },
    { label: "Partition style", field: "partitionStyle" },
    { label: "Status", field: "status" },
    { label: "Media type", field: "mediaType" },
    { label: "Bus type", field: "busType" },
];
/** The untranslated values of one storage cell. */
export function storageValues(s, field) {
    const value = s[field];
    if (field === "status") {
        const list = Array.isArray(value) ? value.filter((v) => typeof v === "string" && v !== "") : [];
        if (list.length > 0)
            return list;
        return s.filesystem === ACCESS_RESTRICTED ? [ACCESS_RESTRICTED] : [];
    }
    return typeof value === "string" && value !== "" ? [value] : [];
}
export function statusWarns(values) {
    return values.some((v) => v === "Offline" || v === "Read-only" || v === ACCESS_RESTRICTED);
}
const digits = /^\d+$/;
function big(text) {
    return typeof text === "string" && digits.test(text) ? BigInt(text) : null;
}
/** The used share in percent (0 … 100), or null when it cannot be told. */
export function usedShare(total, free) {
    const t = big(total);
    const f = big(free);
    if (t === null || f === null || t <= 0n)
        return null;
    if (f >= t)
        return 0;
    // Per ten thousand, in whole numbers, so huge counts keep their precision.
    const used = ((t - f) * 10000n) / t;
    return Math.min(100, Math.max(0, Number(used) / 100));
}
export function positive(total) {
    const t = big(total);
    return t !== null && t > 0n;
}
/** A Split RAW file-system text: its segment count, else null. */
export function splitSegments(filesystem) {
    const m = /^Split RAW \((\d+) segments\)$/.exec(filesystem);
    return m ? m[1] : null;
}
export const toolGroups = [
    {
        group: "Inspect source",
        entries: [
            { kind: "health", label: "Storage health" },
            { kind: "ext", label: "EXT metadata review" },
            { kind: "lost", label: "Find lost partitions" },
        ],
    },
    { group: "Disk imaging", entries: [{ kind: "imaging", label: "Create disk image" }] },
];
export function toolOffered(kind, o) {
    switch (kind) {
        case "health":
            return o.inShell;
        case "ext":
            return o.extEvidence;
        case "lost":
            return o.virtualPartition;
        case "imaging":
            return o.acquisition;
    }
}
export function toolQualifies(kind, s) {
    if (!s)
        return false;
    switch (kind) {
        case "health":
            return true;
        case "ext":
            return s.image && /^image-\d{1,20}$/.test(s.id);
        case "lost":
            return s.image && /^image-\d+$/.test(s.id);
        case "imaging":
            return s.filesystem !== ACCESS_RESTRICTED && (!s.image || /^image-\d+$/.test(s.id));
    }
}
/** The image picker's filters, untranslated, in their order. */
export function pickerFilters(f) {
    const rows = [{ name: "Raw disk image", extensions: ["img", "raw", "dd", "bin"] }];
    if (f.split)
        rows.push({ name: "First segment (.001)", extensions: ["001"] });
    if (f.vhd)
        rows.push({ name: "VHD disk image", extensions: ["vhd"] });
    if (f.vhdx)
        rows.push({ name: "VHDX disk image", extensions: ["vhdx"] });
    if (f.vmdk)
        rows.push({ name: "VMDK disk image", extensions: ["vmdk"] });
    if (f.ewf)
        rows.push({ name: "E01 disk image", extensions: ["e01"] });
    if (f.acquisition)
        rows.push({ name: "Managed acquisition image", extensions: ["img"] });
    const all = [];
    for (const r of rows)
        for (const e of r.extensions)
            if (!all.includes(e))
                all.push(e);
    return [{ name: "Supported disk images", extensions: all }, ...rows];
}
/** What an `open_disk_image` reply asks for, or the fixed failure text. */
export function checkDiskImageReply(reply, splitOn) {
    if (reply.kind === "split_required") {
        return splitOn && typeof reply.path === "string" && reply.path !== "" ? { split: reply.path } : { error: "Invalid disk image response" };
    }
    if (reply.kind === "registered" && reply.source.image === true && reply.source.id !== "")
        return { register: reply.source };
    return { error: "Invalid disk image response" };
}
/** The registration rule's list: the same id leaves, the new row goes last. */
export function registerRow(sources, row) {
    return [...sources.filter((s) => s.id !== row.id), row];
}
export const MAX_SIZE = 18446744073709551615n;
/** The Split RAW request the two fields make, or null. */
export function splitRequest(countText, sizeText) {
    if (!/^\d{1,3}$/.test(countText))
        return null;
    const count = Number(countText);
    if (count < 2 || count > 999)
        return null;
    if (sizeText === "")
        return { count, expectedSize: null };
    if (!/^\d{1,20}$/.test(sizeText))
        return null;
    const size = BigInt(sizeText);
    if (size === 0n || size % 512n !== 0n || size > MAX_SIZE)
        return null;
    return { count, expectedSize: size.toString() };
}
export const quickDepths = [
    { mode: "quick", name: "Find quickly", description: "Find entries · verify on demand" },
    { mode: "quick-check", name: "Check file content", description: "Check available content while scanning" },
];
export const deepDepths = [
    { mode: "standard", name: "Free space only", description: "Known free space" },
    { mode: "smart", name: "Smart Deep", description: "Free space first · full coverage" },
    { mode: "deep", name: "Entire source", description: "Entire volume · sector aligned" },
    { mode: "very-deep", name: "Maximum search depth", description: "Entire volume · byte-level" },
];
export const profiles = [
    { profile: "gentle", label: "Gentle", description: "Less pressure on the source", hover: "4 MiB blocks · 2 workers" },
    { profile: "balanced", label: "Balanced", description: "Recommended", hover: "8 MiB · up to 8 workers" },
    { profile: "fast", label: "Fast", description: "Higher read throughput", hover: "16 MiB · up to 16 workers" },
];
export function profileLabel(p) {
    return p === "gentle" ? "Gentle" : p === "fast" ? "Fast" : "Balanced";
}
export function deepDepthName(mode) {
    return deepDepths.find((d) => d.mode === mode)?.name ?? "Smart Deep";
}
const modeLabels = {
    quick: "Quick · Fast metadata",
    "quick-check": "Quick · Metadata check",
    standard: "Deep · Standard",
    smart: "Deep · Smart",
    deep: "Deep Scan",
    "very-deep": "Deep · Very deep",
};
/** The label of a scan mode; an unknown mode is shown as it comes. */
export function scanModeLabel(mode) {
    return modeLabels[mode] ?? mode;
}
export const formatGroups = ["Photos", "Documents", "Audio & video", "Archives & databases"];
const RAW_NOTE = "* RAW candidates are referenced extents, not sensor-decoded originals.";
export const formatOptions = [
    { id: "jpeg", label: "JPEG", group: "Photos", onByDefault: true, note: null },
    { id: "png", label: "PNG", group: "Photos", onByDefault: true, note: null },
    { id: "gif", label: "GIF", group: "Photos", onByDefault: true, note: null },
    { id: "bmp", label: "BMP", group: "Photos", onByDefault: true, note: null },
    { id: "tiff", label: "TIFF / NEF / ARW / CR2 / DNG*", group: "Photos", onByDefault: true, note: RAW_NOTE },
    { id: "photoshop", label: "PSD / PSB", group: "Photos", onByDefault: false, note: "PSD/PSB raw or RLE composite; layer contents not decoded." },
    { id: "pdf", label: "PDF", group: "Documents", onByDefault: true, note: null },
    { id: "dxf", label: "DXF (ASCII)", group: "Documents", onByDefault: false, note: "ASCII DXF sections and EOF; CAD geometry is not validated." },
    { id: "zip", label: "ZIP / Office", group: "Documents", onByDefault: true, note: null },
    { id: "ole", label: "OLE / CFB / DOC / XLS / PPT", group: "Documents", onByDefault: false, note: "CFB sector chains; Office subtype hints, not full document validation." },
    { id: "riff", label: "RIFF / WAV / AVI / WebP", group: "Audio & video", onByDefault: true, note: null },
    { id: "mp4", label: "MP4 / MOV / HEIC / CR3*", group: "Audio & video", onByDefault: true, note: RAW_NOTE },
    { id: "ogg", label: "Ogg / Opus / Vorbis", group: "Audio & video", onByDefault: false, note: "Single Ogg audio stream; page CRC and EOS, not decoded audio." },
    { id: "flac", label: "FLAC", group: "Audio & video", onByDefault: false, note: "FLAC with known sample count and frame CRCs; PCM is not decoded." },
    { id: "mp3", label: "MP3", group: "Audio & video", onByDefault: false, note: "MP3 with Xing/Info frame and byte counts; audio is not decoded." },
    { id: "mpeg-ts", label: "MPEG-TS (partial)", group: "Audio & video", onByDefault: false, note: "MPEG-TS packet runs only; original start/end unknown, recovered as partial." },
    { id: "ebml", label: "MKV / WebM", group: "Audio & video", onByDefault: false, note: "Finite Matroska/WebM segments only; codecs not decoded." },
    { id: "sqlite", label: "SQLite", group: "Archives & databases", onByDefault: true, note: null },
    { id: "rar", label: "RAR4 / RAR5", group: "Archives & databases", onByDefault: true, note: "RAR validates archive headers, not decompressed payload." },
    { id: "7z", label: "7-Zip", group: "Archives & databases", onByDefault: true, note: null },
    { id: "gzip", label: "GZIP", group: "Archives & databases", onByDefault: false, note: "GZIP: one validated member; no automatic extraction." },
    { id: "tar", label: "USTAR / TAR", group: "Archives & databases", onByDefault: false, note: "USTAR files/directories; excludes record padding and unsupported extensions." },
    { id: "cab", label: "CAB", group: "Archives & databases", onByDefault: false, note: "Single cabinet structure and available block checksums; no extraction." },
];
export const defaultFormats = () => formatOptions.filter((f) => f.onByDefault).map((f) => f.id);
export const allFormats = () => formatOptions.map((f) => f.id);
export function toggleFormat(selection, id, on) {
    const without = selection.filter((s) => s !== id);
    return on ? [...without, id] : without;
}
export function groupIds(group) {
    return formatOptions.filter((f) => f.group === group).map((f) => f.id);
}
export function groupComplete(selection, group) {
    return groupIds(group).every((id) => selection.includes(id));
}
export function selectGroup(selection, group) {
    return [...selection, ...groupIds(group).filter((id) => !selection.includes(id))];
}
export function clearGroup(selection, group) {
    const ids = groupIds(group);
    return selection.filter((id) => !ids.includes(id));
}
export const initialSetup = () => ({
    deep: false,
    quickMode: "quick",
    deepMode: "smart",
    formats: defaultFormats(),
    profile: "balanced",
    changeJournal: false,
});
/** The change-journal card is offered for a Quick scan of an image that is neither virtual nor acquisition. */
export function changeJournalOffered(s) {
    return s !== null && s.image && !s.id.startsWith("virtual-") && !s.id.startsWith("acquisition-");
}
export function newScanArgs(setup, source) {
    return {
        sourceId: source.id,
        mode: setup.deep ? setup.deepMode : setup.quickMode,
        formats: setup.deep ? [...setup.formats] : [],
        profile: setup.profile,
        continueSession: null,
        resumeCoverage: false,
        usnJournal: !setup.deep && source.image && setup.changeJournal,
    };
}
export function continueArgs(setup, state) {
    if (!state.source)
        return null;
    return {
        sourceId: state.source.id,
        mode: setup.deepMode,
        formats: [...setup.formats],
        profile: setup.profile,
        continueSession: state.session,
        resumeCoverage: false,
        usnJournal: false,
    };
}
export function resumeArgs(state) {
    if (!state.source)
        return null;
    return {
        sourceId: state.source.id,
        mode: state.mode,
        formats: [...state.formats],
        profile: state.performance_profile,
        continueSession: state.session,
        resumeCoverage: true,
        usnJournal: false,
    };
}
