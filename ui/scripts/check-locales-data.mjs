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
  vi: ["Fibre Channel", "Hex", "Linux Swap", "Socket", "split RAW", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)", "VMDK Sparse"],
  "zh-Hant": ["inode CRC32C", "MP3 big_values", "NTFS runlist"],
  th: ["Fibre Channel", "Storage Spaces", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)"],
  fr: ["7z version {h}.{h2}", "Acquisition", "Active", "Archives", "Audio", "Documents", "Fibre Channel", "Image", "Images", "Inode", "inode absent", "Interface", "Notifications", "observations", "Original", "Original + JPEG", "Partition", "Partition {index}", "Photos", "Possible", "Session", "Sessions", "Signature", "Socket", "Source", "Sources", "Structure", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)", "Type", "Validation", "Version", "VMDK Sparse", "Volume", "Volumes", "{first_path} (+{size} segments)", "{pixels} pixels", "{width}×{height} pixels"],
  ja: [],
  ko: ["inode CRC32C", "MP3 big_values"],
  it: ["Audio", "brand {brand}", "Directory", "Extent", "Fibre Channel", "File", "Firmware", "Inode", "No", "Offline", "Offset", "Online", "record {record}: {text}", "Socket", "split RAW", "Standard", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)", "VMDK Sparse", "Volume"],
  de: ["Audio", "Boot", "Details", "Extent", "Fibre Channel", "Firmware", "Header", "Hex", "Inode", "Name", "Offline", "Offset", "Online", "Original", "Original + JPEG", "Partition", "Partition {index}", "Socket", "Standard", "Status", "System", "Version", "Videos", "VMDK Sparse", "Volume", "Volumes", "Website"],
  nl: ["Audio", "Camera", "Details", "Extent", "Fibre Channel", "Filters", "Firmware", "Hex", "Image", "Images", "Inode", "Interface", "Model", "Offline", "Offset", "Online", "Payload", "record {record} offset {offset}: {text}", "record {record}: {text}", "Socket", "split RAW", "Status", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)", "Type", "VMDK Sparse", "Volume", "Volumes", "Website", "{chunks} chunks", "{description} (+{size} patch(es))", "{file_size} bytes", "{pixels} pixels", "{scans} scan(s)", "{width}×{height} pixels"],
  sv: ["7z version {h}.{h2}", "Disk", "Disk {label} · {name}", "Extent", "Fibre Channel", "Firmware", "Hex", "Inode", "Metadata", "Offline", "Offset", "Online", "Original", "Original + JPEG", "Partition", "Partition {index}", "Session", "Socket", "split RAW", "Standard", "Status", "System", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)", "Version", "VMDK Sparse"],
  nb: ["Disk", "Disk {label} · {name}", "Extent", "Fibre Channel", "Flat", "Inode", "Metadata", "MP3 big_values", "Original", "Original + JPEG", "Standard", "Status", "System", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)", "Type", "VMDK Sparse"],
  da: ["Disk", "Disk {label} · {name}", "Extent", "Fibre Channel", "Firmware", "Hex", "Inode", "Metadata", "Model", "Offline", "Online", "Original", "Original + JPEG", "Partition", "Partition {index}", "Session", "Socket", "split RAW", "Standard", "Status", "System", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)", "Type", "Version", "VMDK Sparse", "{chunks} chunks"],
  es: ["Audio", "Fibre Channel", "Firmware", "No", "Original", "Original + JPEG", "Socket", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)", "Virtual", "{file_size} bytes"],
  hi: ["Fibre Channel", "split RAW", "VMDK Sparse"],
  id: ["Audio", "Audio & video", "Boot", "Disk", "Disk {label} · {name}", "Extent", "Fibre Channel", "File", "Firmware", "Header", "Hex", "Image", "Inode", "Metadata", "Model", "Offline", "Offset", "Online", "split RAW", "Status", "Storage Spaces", "stream {name}", "TIFF / RAW (big-endian)", "TIFF / RAW (little-endian)", "Virtual", "VMDK Sparse", "Volume"],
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

// Texts the page draws as they stand, in every language, beyond the units
// and names of sameAsKey (which the page may draw so anywhere). file is
// relative to ui/; an entry without a text covers every literal of its file.
export const asWritten = [
  { file: "src/i18n/languages.ts", why: "each language's own name, written as it writes itself" },
  { file: "src/pages/results/views.tsx", text: "Ext", why: "the list's extension column is headed Ext in every language" },
];
