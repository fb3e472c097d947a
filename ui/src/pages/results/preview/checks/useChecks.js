// The page's on-demand checks of candidates: inspection, comparison, photo
// metadata and RAW validation, each a page operation, with their results
// tied to the selection they were asked for.
import { useEffect, useRef, useState } from "react";
import { compareCandidates, errorText, extractPhotoBatch, hasBridge, inspectCandidate, invokeCommand, rawDecoderAvailable } from "../../../../commands";
import { checkPhotoBatch, checkRawBatch, runPhotoBatch } from "./model";
const direct = async (_, work) => {
    await work();
    return true;
};
export function useChecks(input) {
    const [running, setRunning] = useState(null);
    const [inspection, setInspection] = useState(null);
    const [inspectionError, setInspectionError] = useState("");
    const [comparison, setComparison] = useState(null);
    const [comparisonError, setComparisonError] = useState("");
    const [rawResults, setRawResults] = useState(new Map());
    const [rawReport, setRawReport] = useState(null);
    const [decoder, setDecoder] = useState(null);
    const [photoProgress, setPhotoProgress] = useState(null);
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
        setRawResults(new Map());
        setRawReport(null);
    }, [input.scan.session, input.galleryEpoch, opening, input.scan.operation]);
    useEffect(() => {
        if (!hasBridge())
            return;
        rawDecoderAvailable().then((yes) => setDecoder(yes === true), () => setDecoder(false));
    }, []);
    const run = async (kind, work) => {
        setRunning(kind);
        try {
            await (live.current.runOperation ?? direct)(kind, work);
        }
        catch (error) {
            live.current.notify(errorText(error));
        }
        finally {
            setRunning(null);
        }
    };
    const inspect = (row) => {
        const at = generation.current;
        void run("inspect", async () => {
            setInspectionError("");
            try {
                const report = (await inspectCandidate(live.current.scan.session, row.id));
                if (generation.current === at)
                    setInspection(report);
            }
            catch (error) {
                if (generation.current === at)
                    setInspectionError(errorText(error));
            }
        });
    };
    const compare = (first, second) => {
        const at = generation.current;
        void run("compare", async () => {
            setComparison(null);
            setComparisonError("");
            try {
                const reply = (await compareCandidates(live.current.scan.session, first.id, second.id));
                if (generation.current === at)
                    setComparison(reply);
            }
            catch (error) {
                if (generation.current === at)
                    setComparisonError(errorText(error));
            }
        });
    };
    // The batch replies are checked here, from the raw answer.
    const photoCall = (ids, force) => invokeCommand(extractPhotoBatch.commandName, { session: live.current.scan.session, ids, force, expected: null });
    const readPhoto = (row) => run("photo-one", async () => {
        const [entry] = checkPhotoBatch([row.id], await photoCall([row.id], true));
        if (!entry || entry.error !== null || !entry.photo)
            throw new Error(entry?.error ?? "No metadata result");
        const status = entry.photo.status;
        live.current.notify(status === "found"
            ? "Photo metadata extracted. Save session to keep it."
            : status === "unsupported container"
                ? "EXIF reading is not supported for this file format."
                : "No supported EXIF fields found within read limits.");
    });
    const readPhotos = (ids, force) => run("photo-batch", async () => {
        stop.current = false;
        await runPhotoBatch(ids, force, photoCall, () => stop.current, setPhotoProgress);
    });
    const validateRaw = (row) => run("validate-raw-one", async () => {
        setRawReport(null);
        const reply = await invokeCommand("validate_raw_files", { session: live.current.scan.session, ids: [row.id], expected: null });
        const entries = checkRawBatch([row], reply);
        setRawResults((m) => {
            const next = new Map(m);
            for (const e of entries)
                next.set(e.id, e);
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
