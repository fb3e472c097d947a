// jsdom has no CSS.escape, which the dialog library reads.
const g = globalThis as unknown as { CSS?: { escape?: (s: string) => string } };
g.CSS ??= {};
g.CSS.escape ??= (s: string) => s.replace(/["\\\]]/g, "\\$&");
