// The language check's data.

// Entries that every table may write as their key: units, format and
// standard names.
export const sameAsKey = [
  "USN", "ISO", "SHA-256", "RAW", "E01", "VHD", "VHDX", "VMDK", "B", "KB", "MB", "GB", "TB", "PB", "FAT32", "NTFS", "exFAT", "EXT",
  "JPEG", "PNG", "GIF", "BMP", "PDF", "FLAC", "MP3", "SQLite", "GZIP", "CAB", "7-Zip", "TIFF / NEF / ARW / CR2 / DNG*", "PSD / PSB",
  "DXF (ASCII)", "ZIP / Office", "OLE / CFB / DOC / XLS / PPT", "RIFF / WAV / AVI / WebP", "MP4 / MOV / HEIC / CR3*",
  "Ogg / Opus / Vorbis", "MKV / WebM", "RAR4 / RAR5", "USTAR / TAR",
  "ATA", "SATA", "NVMe", "USB", "RAID", "SCSI", "SAS", "ID", "Keldara", "Split RAW", "IFS (0x07)", "MP3 Xing", "MP3 Info", "Matroska / WebM", "MBR 0x{mbr_type}", "E01 (EnCase/FTK)",
];

// Entries that one language rightly writes as the English word.
export const sameAsKeyIn = {
  vi: ["Hex"],
  "zh-Hant": [],
  th: [],
  fr: ["Documents", "Image", "Images", "Inode", "Interface", "Notifications", "observations", "Original", "Original + JPEG", "Photos", "Possible", "Session", "Sessions", "Signature", "Source", "Sources", "Structure", "Type", "Validation", "Version", "Volume", "Volumes"],
  ja: [],
  ko: [],
  it: ["Directory", "Extent", "File", "Firmware", "Inode", "No", "Offset", "Standard", "Volume"],
  de: ["Audio", "Boot", "Details", "Extent", "Fibre Channel", "Firmware", "Header", "Hex", "Inode", "Name", "Offline", "Offset", "Online", "Original", "Original + JPEG", "Partition", "Partition {index}", "Socket", "Standard", "Status", "System", "Version", "Videos", "VMDK Sparse", "Volume", "Volumes", "Website"],
  nl: ["Camera", "Details", "Extent", "Filters", "Firmware", "Hex", "Image", "Images", "Inode", "Interface", "Model", "Offset", "Status", "Type", "Volume", "Volumes", "Website"],
  sv: ["Disk", "Extent", "Firmware", "Hex", "Inode", "Metadata", "Offset", "Original", "Original + JPEG", "Session", "Standard", "Status", "Version"],
  nb: ["Disk", "Extent", "Flat", "Inode", "Metadata", "Original", "Original + JPEG", "Standard", "Status", "Type"],
  da: ["Disk", "Extent", "Firmware", "Hex", "Inode", "Metadata", "Model", "Original", "Original + JPEG", "Session", "Standard", "Status", "Type", "Version"],
  es: ["Firmware", "No", "Original", "Original + JPEG", "Virtual"],
  hi: [],
  id: ["Audio & video", "Disk", "Extent", "File", "Firmware", "Header", "Hex", "Image", "Inode", "Metadata", "Model", "Offset", "Status", "Virtual", "Volume"],
};

// Calls of translate whose text is not an interface key: the program's own
// words, drawn through the table where they have an entry and as the program
// wrote them otherwise. file is relative to ui/, argument as written.
export const passThrough = [
  { file: "src/pages/results/views.tsx", argument: "row.detail", why: "the program's detail of a row" },
  { file: "src/pages/results/views.tsx", argument: "entry.error", why: "the program's answer to a thumbnail request" },
  { file: "src/pages/results/views.tsx", argument: "entry.image.note", why: "the program's note on a thumbnail" },
  { file: "src/pages/results/Results.tsx", argument: "s", why: "a row status as the program names it, sorted by its shown form" },
  { file: "src/pages/results/views.tsx", argument: "s", why: "a row status as the program names it, measured for the status column" },
  { file: "src/pages/results/preview/checks/CheckViews.tsx", argument: "p.relation.label", why: "the relation labels of the folder tree, whose keys are read where the list draws them" },
  { file: "src/pages/scan/SourceTable.tsx", argument: "v", why: "the program's words for a storage cell" },
];

// Texts of the page's errors that are never shown: each is caught and
// replaced before it could reach the user. file is relative to ui/.
export const notShown = [
  { file: "src/decode.ts", text: "shape", why: "a reply's shape failure, always replaced by that reply's fixed message" },
];
