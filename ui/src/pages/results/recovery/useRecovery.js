// The recovery flow of the Results page: footer options, destination and its
// same-disk check, the overwrite and same-disk gates, the run with its
// progress, and the report. The footer, the RAW section and the salvage view
// all start recoveries through `start`.
import { useRef, useState } from "react";
import { windowOp } from "../../../bridge";
import { checkDestination, errorText, recoverFiles, recoverSalvaged } from "../../../commands";
import { newRequestId } from "../preview/model";
const direct = (_, work) => work();
export function useRecovery(input) {
    const [optionsOpen, setOptionsOpen] = useState(false);
    const [preserve, setPreserve] = useState(true);
    const [mode, setMode] = useState("original");
    const [policy, setPolicy] = useState("smart");
    const [destination, setDestination] = useState("");
    const [sameDisk, setSameDisk] = useState(null);
    const [destinationError, setDestinationError] = useState("");
    const [progress, setProgress] = useState(null);
    const [pendingOverwrite, setPendingOverwrite] = useState(null);
    const [pendingSameDisk, setPendingSameDisk] = useState(null);
    const [report, setReport] = useState(null);
    const [running, setRunning] = useState(null);
    const live = useRef(input);
    live.current = input;
    const run = async (name, work) => {
        setRunning(name);
        try {
            await (live.current.runOperation ?? direct)(name, work);
        }
        finally {
            setRunning(null);
        }
    };
    const chooseDestination = () => run("destination", async () => {
        let picked;
        try {
            picked = await windowOp("dialog.open", { directory: true, multiple: false });
        }
        catch (error) {
            live.current.notify(errorText(error));
            return;
        }
        if (typeof picked !== "string" || picked === "")
            return;
        setDestination(picked);
        setSameDisk(null);
        setDestinationError("");
        try {
            setSameDisk((await checkDestination(live.current.scan.session, picked)) === true);
        }
        catch (error) {
            setDestinationError(errorText(error));
        }
    });
    const execute = async (request, allowSameDisk) => {
        if (request.kind === "salvage") {
            try {
                const text = await recoverSalvaged(request.session, request.ids[0], request.destination, request.preserve, allowSameDisk, request.policy);
                live.current.notify(text);
            }
            catch (error) {
                live.current.notify(errorText(error));
            }
            return;
        }
        setReport(null);
        const id = request.kind === "recover" ? newRequestId() : null;
        if (id)
            setProgress({ request: id, processed: 0, total: request.ids.length });
        try {
            const summary = await recoverFiles(request.session, request.ids, request.destination, request.preserve, allowSameDisk, request.mode, request.policy, id);
            setReport(summary);
        }
        catch (error) {
            live.current.notify(errorText(error));
        }
        finally {
            setProgress(null);
        }
    };
    const proceed = (request) => {
        if (request.session !== live.current.scan.session)
            return;
        void run(request.kind, async () => {
            setPendingOverwrite(null);
            let same;
            try {
                same = await checkDestination(request.session, request.destination);
            }
            catch (error) {
                live.current.notify(errorText(error));
                return;
            }
            if (same === true) {
                setPendingSameDisk(request);
                return;
            }
            await execute(request, false);
        });
    };
    const recoverAnyway = () => {
        const request = pendingSameDisk;
        if (!request || request.session !== live.current.scan.session)
            return;
        void run(request.kind, async () => {
            setPendingSameDisk(null);
            await execute(request, true);
        });
    };
    /** Starts a recovery of these rows; the gates ask first where needed. */
    const start = (kind, rows, withMode) => {
        const i = live.current;
        if (destination === "" || rows.length === 0 || i.pageBusy || i.previewLoading || pendingSameDisk || running)
            return;
        const request = { kind, session: i.scan.session, ids: rows.map((r) => r.id), destination, preserve, mode: withMode, policy };
        if (policy === "overwrite") {
            setPendingOverwrite(request);
            return;
        }
        proceed(request);
    };
    // The program's progress is taken over once it carries our request.
    const program = input.scan.recovery_progress ?? null;
    if (progress && program && program.request === progress.request && (program.processed !== progress.processed || program.total !== progress.total)) {
        setProgress({ ...program });
    }
    return {
        optionsOpen,
        setOptionsOpen,
        preserve,
        setPreserve,
        mode,
        setMode,
        policy,
        setPolicy,
        destination,
        sameDisk,
        destinationError,
        progress,
        pendingOverwrite,
        pendingSameDisk,
        report,
        running,
        chooseDestination,
        start,
        confirmOverwrite: () => pendingOverwrite && proceed(pendingOverwrite),
        cancelOverwrite: () => setPendingOverwrite(null),
        recoverAnyway,
        cancelSameDisk: () => setPendingSameDisk(null),
        closeReport: () => setReport(null),
        /** A recovery dialog is open: the page counts as busy and reads wait. */
        gateOpen: pendingOverwrite !== null || pendingSameDisk !== null,
    };
}
