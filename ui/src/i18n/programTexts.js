// The program's English messages that the interface shows whole, so the
// tables can translate them by exact lookup. Each is found word for word in
// the program's sources (a reworded message fails that check).
export const programTexts = [
    "Session unavailable",
    "Scan session changed",
    "Wait for the current operation to finish",
    "Storage health source changed; refresh sources and reopen review",
    "free space",
    "remaining space",
    "whole volume",
    "Access restricted",
];
