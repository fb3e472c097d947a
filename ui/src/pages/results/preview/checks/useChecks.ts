// The page's on-demand checks of candidates: inspection, comparison, photo
// metadata and RAW validation, each a page operation, with their results
// tied to the selection they were asked for.
import { useEffect, useRef, useState } from "react";
import { compareCandidates, errorText, extractPhotoBatch, hasBridge, inspectCandidate, invokeCommand, rawDecoderAvailable } from "../../../../commands";
import type { CandidateRow, ScanState } from "../../../../records";
import type { CandidateInspection } from "../details/InspectionReport";
import { checkPhotoBatch, checkRawBatch, runPhotoBatch, type PhotoProgress, type RawEntry } from "./model";

export type CheckKind = "inspect" | "compare" | "photo-one" | "photo-batch" | "validate-raw-one";

export interface CandidateComparison {
  result: string;
  first_header: string;
  second_header: string;
  first_sha256: string | null;
  second_sha256: string | null;
  note: string;
  extent_relation: import("../details/InspectionReport").ExtentRelation | null;
}

export interface ChecksInput {
  scan: ScanState;
  selected: CandidateRow | null;
  galleryEpoch: number;
  /** Runs work as the page operation of that kind; false when the slot refuses. */
  runOperation?: (kind: CheckKind, work: () => Promise<void>) => Promise<boolean>;
  notify: (text: string) => void;
  /** The RAW results when the page holds them (its status filter reads them). */
  raw?: RawResultsState;
}

export type RawResultsState = [ReadonlyMap<string, RawEntry>, (next: (m: ReadonlyMap<string, RawEntry>) => ReadonlyMap<string, RawEntry>) => void];

const direct = async (_: string, work: () => Promise<void>) => {
  await work();
  return true;
};

export function useChecks(input: ChecksInput) {
  const [running, setRunning] = useState<CheckKind | null>(null);
  const [inspection, setInspection] = useState<CandidateInspection | null>(null);
  const [inspectionError, setInspectionError] = useState("");
  const [comparison, setComparison] = useState<CandidateComparison | null>(null);
  const [comparisonError, setComparisonError] = useState("");
  const own = useState<ReadonlyMap<string, RawEntry>>(new Map());
  const [rawResults, setRawResults] = input.raw ?? own;
  const [rawReport, setRawReport] = useState<RawEntry[] | null>(null);
  const [decoder, setDecoder] = useState<boolean | null>(null);
  const [photoProgress, setPhotoProgress] = useState<PhotoProgress | null>(null);
  const stop = useRef(false);
  const generation = useRef(0);
  const live = useRef(input);
  live.current = input;

  // A new selection or session drops the results asked for the old one.
  useEffect(() => {
    generation.current += 1;
    setInspection(null);
    setInspectionError("");
    setComparison(null);
    setComparisonError("");
  }, [input.selected?.id, input.scan.session]);

  const opening = input.scan.phase === "opening";
  useEffect(() => {
    setRawResults(() => new Map());
    setRawReport(null);
  }, [input.scan.session, input.galleryEpoch, opening, input.scan.operation]);

  useEffect(() => {
    if (!hasBridge()) return;
    rawDecoderAvailable().then(
      (yes) => setDecoder(yes === true),
      () => setDecoder(false),
    );
  }, []);

  const run = async (kind: CheckKind, work: () => Promise<void>) => {
    setRunning(kind);
    try {
      await (live.current.runOperation ?? direct)(kind, work);
    } catch (error) {
      live.current.notify(errorText(error));
    } finally {
      setRunning(null);
    }
  };

  const inspect = (row: CandidateRow) => {
    const at = generation.current;
    void run("inspect", async () => {
      setInspectionError("");
      try {
        const report = (await inspectCandidate(live.current.scan.session, row.id)) as unknown as CandidateInspection;
        if (generation.current === at) setInspection(report);
      } catch (error) {
        if (generation.current === at) setInspectionError(errorText(error));
      }
    });
  };

  const compare = (first: CandidateRow, second: CandidateRow) => {
    const at = generation.current;
    void run("compare", async () => {
      setComparison(null);
      setComparisonError("");
      try {
        const reply = (await compareCandidates(live.current.scan.session, first.id, second.id)) as unknown as CandidateComparison;
        if (generation.current === at) setComparison(reply);
      } catch (error) {
        if (generation.current === at) setComparisonError(errorText(error));
      }
    });
  };

  // The batch replies are checked here, from the raw answer.
  const photoCall = (ids: string[], force: boolean) => invokeCommand(extractPhotoBatch.commandName, { session: live.current.scan.session, ids, force, expected: null });

  const readPhoto = (row: CandidateRow) =>
    run("photo-one", async () => {
      const [entry] = checkPhotoBatch([row.id], await photoCall([row.id], true));
      if (!entry || entry.error !== null || !entry.photo) throw new Error(entry?.error ?? "No metadata result");
      const status = entry.photo.status;
      live.current.notify(
        status === "found"
          ? "Photo metadata extracted. Save session to keep it."
          : status === "unsupported container"
            ? "EXIF reading is not supported for this file format."
            : "No supported EXIF fields found within read limits.",
      );
    });

  const readPhotos = (ids: string[], force: boolean) =>
    run("photo-batch", async () => {
      stop.current = false;
      await runPhotoBatch(ids, force, photoCall, () => stop.current, setPhotoProgress);
    });

  const validateRaw = (row: CandidateRow) =>
    run("validate-raw-one", async () => {
      setRawReport(null);
      const reply = await invokeCommand("validate_raw_files", { session: live.current.scan.session, ids: [row.id], expected: null });
      const entries = checkRawBatch([row], reply);
      setRawResults((m) => {
        const next = new Map(m);
        for (const e of entries) next.set(e.id, e);
        return next;
      });
      setRawReport(entries);
    });

  return {
    running,
    inspection,
    inspectionError,
    comparison,
    comparisonError,
    rawResults,
    rawReport,
    closeRawReport: () => setRawReport(null),
    decoder,
    photoProgress,
    clearPhotoProgress: () => setPhotoProgress(null),
    stopPhotos: () => (stop.current = true),
    inspect,
    compare,
    readPhoto,
    readPhotos,
    validateRaw,
  };
}

export type Checks = ReturnType<typeof useChecks>;
