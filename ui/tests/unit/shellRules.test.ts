import { afterEach, describe, expect, it } from "vitest";
import { deriveLocks, toolAdmitted, type LockInputs, type ToolKind } from "../../src/shell/locks";
import { defaultScanState } from "../../src/records";
import { ANIMATIONS_KEY, NOTIFICATIONS_KEY, readSwitch, writeSwitch } from "../../src/shell/prefs";
import type { Source } from "../../src/records";

describe("stored switches", () => {
  afterEach(() => window.localStorage.clear());

  it.each([
    [null, true],
    ["off", false],
    ["OFF", true],
    ["Off", true],
    ["on", true],
    ["", true],
  ])("stored %o reads as %s for both keys", (stored, on) => {
    for (const key of [ANIMATIONS_KEY, NOTIFICATIONS_KEY]) {
      if (stored !== null) window.localStorage.setItem(key, stored);
      expect(readSwitch(key)).toBe(on);
    }
  });

  it("unreadable storage gives on; unwritable storage throws nothing", () => {
    const get = Storage.prototype.getItem;
    const set = Storage.prototype.setItem;
    Storage.prototype.getItem = () => {
      throw new Error("denied");
    };
    Storage.prototype.setItem = () => {
      throw new Error("denied");
    };
    try {
      expect(readSwitch(NOTIFICATIONS_KEY)).toBe(true);
      expect(() => writeSwitch(NOTIFICATIONS_KEY, false)).not.toThrow();
    } finally {
      Storage.prototype.getItem = get;
      Storage.prototype.setItem = set;
    }
  });
});

describe("tool admission", () => {
  const source = (id: string, image: boolean, filesystem = "FAT32"): Source => ({ id, name: id, filesystem, total: "0", free: null, kind: image ? "image" : "disk", image });
  const open = { interactionBlocked: false, refreshing: false, inShell: true, extEvidence: true, virtualPartition: true, acquisition: true };

  it.each<[ToolKind, Source | null, Partial<typeof open>, boolean]>([
    ["ext", source("image-12", true), {}, true],
    ["ext", source("image-123456789012345678901", true), {}, false],
    ["ext", source("split-1", true), {}, false],
    ["ext", source("image-1", true), { extEvidence: false }, false],
    ["lost", source("image-3", true), {}, true],
    ["lost", source("physical-0", false), {}, false],
    ["imaging", source("physical-0", false), {}, true],
    ["imaging", source("physical-1", false, "Access restricted"), {}, false],
    ["imaging", source("vhd-2", true), {}, false],
    ["imaging", source("image-2", true), { acquisition: false }, false],
    ["health", source("physical-0", false), {}, true],
    ["health", source("physical-0", false), { inShell: false }, false],
    ["health", source("physical-0", false), { interactionBlocked: true }, false],
    ["lost", source("image-3", true), { refreshing: true }, false],
    ["imaging", null, {}, false],
  ])("%s for %o with %o → %s", (tool, s, over, admitted) => {
    expect(toolAdmitted(tool, s, { ...open, ...over })).toBe(admitted);
  });
});

describe("lock flags", () => {
  const rest: LockInputs = {
    scan: defaultScanState(),
    loading: false,
    openingSession: false,
    lockingToolOpen: false,
    resultsOperation: false,
    deletingSessions: false,
    extRequest: false,
    healthRequest: false,
    cacheChange: false,
  };

  it.each<[string, Partial<LockInputs>, boolean, boolean]>([
    ["at rest", {}, false, false],
    ["the results page's operation alone", { resultsOperation: true }, true, false],
    ["that operation while an image opens", { resultsOperation: true, loading: true }, true, true],
    ["that operation while a tool dialog is open", { resultsOperation: true, lockingToolOpen: true }, true, true],
    ["a cache-settings change", { cacheChange: true }, true, true],
  ])("%s: blocked %s, blocked besides the results page %s", (_what, over, blocked, besides) => {
    const locks = deriveLocks({ ...rest, ...over });
    expect(locks.interactionBlocked).toBe(blocked);
    expect(locks.blockedBesidesResults).toBe(besides);
  });
});
