import { describe, expect, it } from "vitest";
import { checkSessionReceipt } from "../../src/dialogs/ext/receipts";

const model = { source_id: "image-1", review_id: "r-1", evidence_digest: "d".repeat(64) };
const answer = (receipt: Record<string, unknown>, over: Record<string, unknown> = {}) => ({
  source_id: "image-1", review_id: "r-1",
  receipt: { evidence_digest: "d".repeat(64), path: "/media/usb/plain.kld-ext-session.json", stored_bytes: 812, sha256: "a".repeat(64), ...receipt },
  ...over,
});

describe("check S", () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>, boolean]>([
    ["a saved session", {}, {}, true],
    ["its name in upper case", { path: "/media/usb/PLAIN.KLD-EXT-SESSION.JSON" }, {}, true],
    ["4,096 bytes", { stored_bytes: 4096 }, {}, true],
    ["4,097 bytes", { stored_bytes: 4097 }, {}, false],
    ["0 bytes", { stored_bytes: 0 }, {}, false],
    ["another file name", { path: "/media/usb/plain.json" }, {}, false],
    ["another document", { evidence_digest: "e".repeat(64) }, {}, false],
    ["a short digest", { sha256: "a".repeat(63) }, {}, false],
    ["another review", {}, { review_id: "r-2" }, false],
  ])("%s", (_name, receipt, over, ok) => {
    const run = () => checkSessionReceipt(answer(receipt, over), model);
    if (ok) expect(run()).toMatchObject({ stored_bytes: expect.any(Number) });
    else expect(run).toThrow("Invalid EXT output receipt");
  });
});
