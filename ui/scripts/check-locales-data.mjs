// The language check's data.

// Entries that every table may write as their key: units, format and
// standard names.
export const sameAsKey = ["USN", "ISO", "SHA-256", "RAW", "E01", "VHD", "VHDX", "VMDK", "B", "KB", "MB", "GB", "TB", "PB", "FAT32", "NTFS", "exFAT", "EXT"];

// Entries that one language rightly writes as the English word.
export const sameAsKeyIn = {
  vi: [],
  "zh-Hant": [],
  th: [],
  fr: ["Inode", "Notifications", "observations", "Sessions", "Signature", "Source", "Sources", "Structure", "Type", "Version"],
  ja: [],
  ko: [],
  it: ["Extent", "Inode"],
  de: ["Details", "Extent", "Header", "Inode", "Status", "Version", "Website"],
  nl: ["Camera", "Details", "Extent", "Filters", "Inode", "Status", "Type", "Website"],
  sv: ["Extent", "Inode", "Metadata", "Status", "Version"],
  nb: ["Extent", "Inode", "Metadata", "Status", "Type"],
  da: ["Extent", "Inode", "Metadata", "Status", "Type", "Version"],
  es: [],
  hi: [],
  id: ["Extent", "Header", "Inode", "Metadata", "Status"],
};

// Calls of translate whose text is not an interface key: the program's own
// words, drawn through the table where they have an entry and as the program
// wrote them otherwise. file is relative to ui/, argument as written.
export const passThrough = [
  { file: "src/pages/results/views.tsx", argument: "row.detail", why: "the program's detail of a row" },
  { file: "src/pages/results/views.tsx", argument: "entry.error", why: "the program's answer to a thumbnail request" },
  { file: "src/pages/results/views.tsx", argument: "entry.image.note", why: "the program's note on a thumbnail" },
  { file: "src/pages/results/Results.tsx", argument: "s", why: "a row status as the program names it, sorted by its shown form" },
  { file: "src/pages/results/preview/checks/CheckViews.tsx", argument: "entry?.decode.status", why: "the program's RAW decode status" },
  { file: "src/pages/results/preview/checks/CheckViews.tsx", argument: "e.decode.status", why: "the program's RAW decode status" },
  { file: "src/pages/results/preview/checks/CheckViews.tsx", argument: "p.relation.label", why: "the relation labels of the folder tree, whose keys are read where the list draws them" },
  { file: "src/pages/scan/SourceTable.tsx", argument: "v", why: "the program's words for a storage cell" },
];
