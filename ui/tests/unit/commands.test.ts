import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import * as commands from "../../src/commands";
import { allWrappers, setInvokerForTests } from "../../src/commands";
import { defaultScanState } from "../../src/records";

// The program's own table of commands and argument keys is the oracle.
function programTable(): Map<string, { key: string; optional: boolean }[]> {
  const source = readFileSync(resolve(__dirname, "../../../app/command/command_table.cpp"), "utf8");
  const specs = new Map<string, { key: string; optional: boolean }[]>();
  for (const m of source.matchAll(/constexpr ArgSpec (\w+)\[\] = \{([\s\S]*?)\};/g)) {
    // Plain entries, and the path and bounded-list helpers of the table.
    const entries = /\{"(\w+)", ArgKind::(\w+)[,}]|(opt_)?text_path\("(\w+)"|bounded_list\("(\w+)"/g;
    specs.set(
      m[1],
      [...m[2].matchAll(entries)].map((a) =>
        a[1] !== undefined
          ? { key: a[1], optional: a[2].startsWith("Opt") }
          : a[4] !== undefined
            ? { key: a[4], optional: a[3] !== undefined }
            : { key: a[5], optional: false },
      ),
    );
  }
  const table = new Map<string, { key: string; optional: boolean }[]>();
  for (const m of source.matchAll(/\{"(\w+)",\s*CommandMode::\w+,\s*(\w+|\{\})/g)) {
    table.set(m[1], m[2] === "{}" ? [] : specs.get(m[2])!);
  }
  return table;
}

const calledByTheFrontEnd = `list_sources open_disk_image open_split_image open_acquisition_image acquisition_available
check_acquisition_destination start_acquisition acquisition_status control_acquisition storage_health_context read_storage_health
cancel_storage_health ext_evidence_available ext_preview_available ext_session_recovery_available read_ext_evidence cancel_ext_evidence
discard_ext_evidence inspect_ext_preview_admission read_ext_preview_range save_ext_review_session restore_ext_review_session
recover_ext_review_file virtual_partition_available find_lost_partitions select_lost_partition discard_partition_report
split_input_available vhd_input_available vhdx_input_available vmdk_input_available ewf_input_available start_scan get_scan_state
list_candidates list_candidate_updates pause_scan resume_scan cancel_scan preview_candidate thumbnail_candidate cancel_thumbnail
compare_candidates inspect_candidate reconstruction_available reconstruction_candidate_available start_reconstruction
preview_reconstruction compare_reconstruction cancel_reconstruction discard_reconstruction raw_decoder_available extract_photo_batch
validate_raw_files check_destination recover_files recover_salvaged save_session session_cache_path open_session_cache_location
cache_settings set_cache_settings list_saved_sessions delete_saved_session open_session set_completion_notifications
open_project_link close_when_idle`.split(/\s+/);

const fixedDefaults: Record<string, Record<string, unknown>> = {
  start_scan: { formats: [], profile: "balanced", continueSession: null, resumeCoverage: false, usnJournal: false },
  list_candidates: { limit: 1000 },
  preview_candidate: { binary: false, salvage: false, cacheOnly: false, request: null, publishPhoto: true },
  thumbnail_candidate: { publishPhoto: true },
  recover_salvaged: { policy: "smart" },
  recover_files: { mode: "original", policy: "smart", request: null, selectionStamp: null },
  extract_photo_batch: { force: false, expected: null },
  validate_raw_files: { expected: null },
  save_session: { folder: null },
  set_completion_notifications: { language: "en" },
};

// Keys of the program's table that this front end never sends.
const neverSent: Record<string, string[]> = { recover_files: ["selectionToken", "selectionCount"] };

afterEach(() => setInvokerForTests(null));

describe("command wrappers", () => {
  it("one wrapper for each command the front end calls, and no other", () => {
    const names = Object.values(allWrappers).map((w) => w.commandName);
    expect(new Set(names)).toEqual(new Set(calledByTheFrontEnd));
    expect(names).toHaveLength(calledByTheFrontEnd.length);
  });

  it("every wrapper sends exactly its command's keys, absent values as null or the fixed default", async () => {
    const table = programTable();
    for (const wrapper of Object.values(allWrappers)) {
      let sent: { name: string; args: Record<string, unknown> } | null = null;
      setInvokerForTests(async (name, args) => {
        sent = { name, args };
        throw new Error("recorded");
      });
      await expect((wrapper as () => Promise<unknown>)()).rejects.toThrow("recorded");
      const spec = table.get(wrapper.commandName)?.filter((s) => !(neverSent[wrapper.commandName] ?? []).includes(s.key));
      expect(spec, wrapper.commandName).toBeDefined();
      expect(Object.keys(sent!.args), wrapper.commandName).toEqual(spec!.map((s) => s.key));
      const defaults = fixedDefaults[wrapper.commandName] ?? {};
      for (const { key } of spec!) {
        expect(sent!.args[key], `${wrapper.commandName}.${key}`).toEqual(key in defaults ? defaults[key] : null);
      }
    }
  });

  it("given values win over defaults; a given null stays null", async () => {
    let sent: Record<string, unknown> = {};
    setInvokerForTests(async (_n, args) => {
      sent = args;
      return 4;
    });
    await expect(commands.startScan("image-1", "deep", ["jpg"], "fast", 3, true, true)).resolves.toBe(4);
    expect(sent).toEqual({ sourceId: "image-1", mode: "deep", formats: ["jpg"], profile: "fast", continueSession: 3, resumeCoverage: true, usnJournal: true });
    setInvokerForTests(async (_n, args) => {
      sent = args;
      return null;
    });
    await commands.setCompletionNotifications(false, null);
    expect(sent).toEqual({ enabled: false, language: null });
  });

  it.each([
    ["get_scan_state with a number as text", () => commands.getScanState(), { ...defaultScanState(), found: "3" }, "Invalid program response"],
    ["a page that is not a list", () => commands.listCandidates(1, 0, 10), { rows: [] }, "Invalid candidate page"],
    ["a row without its name", () => commands.listCandidates(1, 0, 10), [{ id: "a" }], "Invalid candidate page"],
    ["updates of one element", () => commands.listCandidateUpdates(1, 0), [3], "Invalid candidate page"],
    ["an unknown image reply kind", () => commands.openDiskImage("/x"), { kind: "other" }, "Invalid disk image response"],
    ["a probe answering text", () => commands.vhdInputAvailable(), "true", "Invalid program response"],
    ["a source with total as a number", () => commands.listSources(), [{ id: "a", name: "", filesystem: "", total: 0, free: null, kind: "disk", image: false }], "Invalid program response"],
    ["a photo batch entry without error", () => commands.extractPhotoBatch(1, ["a"]), [{ id: "a", photo: null }], "Invalid photo batch response"],
    ["an EXT receipt that is a list", () => commands.saveExtReviewSession("image-1", "r", "d", "/f", "q"), [], "Invalid EXT output receipt"],
  ])("%s fails with its fixed text", async (_name, call, reply, textOut) => {
    setInvokerForTests(async () => reply);
    await expect(call()).rejects.toThrow(new Error(textOut));
  });

  it("a program failure reaches the caller as its text", async () => {
    setInvokerForTests(async () => {
      throw new Error("Scan session changed");
    });
    await expect(commands.listCandidates(1, 0)).rejects.toThrow("Scan session changed");
  });
});
