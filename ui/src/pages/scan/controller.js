import { jsxs as _jsxs, jsx as _jsx } from "react/jsx-runtime";
// The Scan page's side of the shell: the filter, the scan set-up, the Split
// RAW dialog's path, and the guarded actions that open images and start,
// continue or resume scans.
import { useRef, useState } from "react";
import { windowOp } from "../../bridge";
import * as cmd from "../../commands";
import { errorText } from "../../errors";
import { formatCount, translate } from "../../i18n/translate";
import { checkDiskImageReply, continueArgs, initialSetup, newScanArgs, pickerFilters, registerRow, resumeArgs, scanModeLabel, visibleSelection, } from "./model";
import { ScanOptionsPanel } from "./ScanOptions";
async function pickImage(flags) {
    const picked = await windowOp("dialog.open", {
        directory: false,
        multiple: false,
        filters: pickerFilters(flags).map((f) => ({ name: translate(f.name), extensions: f.extensions })),
    });
    return typeof picked === "string" && picked !== "" ? picked : null;
}
function send(a) {
    return cmd.startScan(a.sourceId, a.mode, a.formats, a.profile, a.continueSession, a.resumeCoverage, a.usnJournal);
}
export function useScanController(d) {
    const [filter, setFilterState] = useState("all");
    const [setup, setSetup] = useState(initialSetup);
    const [splitError, setSplitError] = useState("");
    const inFlight = useRef(false);
    const live = useRef(d);
    live.current = d;
    const selection = visibleSelection(d.sources, filter, d.selected);
    const blocked = () => {
        const c = live.current;
        return inFlight.current || c.interactionBlocked || c.refreshing || c.loading || c.otherInFlight();
    };
    const changeSetup = (next) => setSetup((s) => ({ ...s, ...next }));
    const select = (id) => {
        d.setSelected(id);
        changeSetup({ changeJournal: false });
    };
    const setFilter = (next) => {
        setFilterState(next);
        if (d.selected && !visibleSelection(d.sources, next, d.selected))
            d.setSelected("");
        changeSetup({ changeJournal: false });
    };
    const register = (row) => {
        d.setSources((list) => registerRow(list, row));
        setFilterState("image");
        d.setSelected(row.id);
        changeSetup({ changeJournal: false });
    };
    const begin = () => {
        inFlight.current = true;
        d.setLoading(true);
    };
    const end = () => {
        inFlight.current = false;
        live.current.setLoading(false);
    };
    const openImage = async () => {
        if (blocked())
            return;
        begin();
        d.notify("");
        try {
            const path = await pickImage(d.flags);
            if (path === null)
                return;
            const checked = checkDiskImageReply(await cmd.openDiskImage(path), live.current.flags.split);
            if ("error" in checked)
                throw new Error(checked.error);
            if ("split" in checked) {
                setSplitError("");
                live.current.setSplitPath(checked.split);
            }
            else {
                register(checked.register);
                d.showScanPage();
            }
        }
        catch (error) {
            live.current.notify(errorText(error));
        }
        finally {
            end();
        }
    };
    const openSplit = async (count, expectedSize) => {
        const path = live.current.splitPath;
        if (path === null || live.current.loading || inFlight.current || !live.current.flags.split)
            return;
        begin();
        setSplitError("");
        try {
            const row = await cmd.openSplitImage(path, count, expectedSize);
            register(row);
            live.current.setSplitPath(null);
            live.current.showScanPage();
        }
        catch (error) {
            setSplitError(errorText(error));
        }
        finally {
            end();
        }
    };
    /** `control` with `cancel_scan`: the command, then one state read. */
    const cancelVerification = async (onError) => {
        try {
            await cmd.cancelScan();
            const state = await cmd.getScanState();
            live.current.sync.accept(state);
        }
        catch (error) {
            onError(errorText(error));
        }
    };
    const readStateOnce = () => {
        cmd.getScanState().then((state) => live.current.sync.accept(state), (error) => live.current.notify(errorText(error)));
    };
    const canStartNew = () => {
        const c = live.current;
        const s = visibleSelection(c.sources, filter, c.selected);
        return s !== null && !blocked() && !(setup.deep && setup.formats.length === 0) ? s : null;
    };
    const runNewScan = async () => {
        const source = canStartNew();
        if (!source)
            return;
        d.openDialog(null);
        d.notify("");
        begin();
        const args = newScanArgs(setup, source);
        try {
            const session = await send(args);
            const c = live.current;
            c.raiseGalleryEpoch();
            c.sync.minimumSession = session;
            if (c.sync.bufferSession !== session)
                c.sync.reset(session);
            changeSetup({ changeJournal: false });
            c.setResult(source, args.mode);
            c.showResults();
            readStateOnce();
        }
        catch (error) {
            live.current.notify(errorText(error));
        }
        finally {
            end();
        }
    };
    const startNew = () => {
        if (!canStartNew())
            return;
        const s = live.current.scan;
        if (s.session > 0 && s.found > 0)
            d.openDialog("replace");
        else
            void runNewScan();
    };
    const runContinuation = async (resume) => {
        const c = live.current;
        if (inFlight.current || c.interactionBlocked || c.otherInFlight() || !c.scan.source || c.scan.usn_journal === true)
            return;
        if (!resume && setup.formats.length === 0)
            return;
        const args = resume ? resumeArgs(c.scan) : continueArgs(setup, c.scan);
        if (!args)
            return;
        c.openDialog(null);
        c.notify("");
        begin();
        try {
            await send(args);
            const now = live.current;
            now.raiseGalleryEpoch();
            now.setResult(now.scan.source, args.mode);
            now.showResults();
            readStateOnce();
        }
        catch (error) {
            live.current.notify(errorText(error));
        }
        finally {
            end();
        }
    };
    /**
     * Whether a continuation dialog may open now. The results page asks from
     * inside its own "continue" operation, the only one it then runs, so that
     * operation does not count here.
     */
    const continuationAllowed = (rowsLoaded) => {
        const c = live.current;
        return !c.blockedBesidesResults && c.scan.source !== null && !c.scan.source_blocked && rowsLoaded > 0 && c.scan.usn_journal !== true;
    };
    const continueDeep = (rowsLoaded) => {
        if (!continuationAllowed(rowsLoaded))
            return;
        changeSetup({ deepMode: "smart" });
        d.openDialog("continue-deep");
    };
    const resumeDeep = (rowsLoaded) => {
        if (!continuationAllowed(rowsLoaded))
            return;
        d.openDialog("resume-deep");
    };
    /** The content of the shell's dialogs that belong to a scan start. */
    const dialogContent = (key) => {
        const c = live.current;
        if (key === "replace") {
            const source = visibleSelection(c.sources, filter, c.selected);
            const mode = setup.deep ? setup.deepMode : setup.quickMode;
            return (_jsxs("div", { className: "kld-confirm", children: [_jsxs("p", { children: [translate("The current session contains"), " ", formatCount(c.scan.found), " ", translate("candidates. Starting a new scan will replace its results and selections.")] }), _jsxs("p", { children: [source ? _jsx("strong", { dir: "auto", children: source.name }) : translate("No source selected"), " \u00B7 ", translate(scanModeLabel(mode))] }), _jsxs("div", { className: "kld-dialog-actions", children: [_jsx("button", { type: "button", className: "kld-button", onClick: () => c.openDialog(null), children: translate("Cancel") }), _jsx("button", { type: "button", className: "kld-button is-primary", disabled: c.interactionBlocked || !source, onClick: () => void runNewScan(), children: translate("Start new scan") })] })] }));
        }
        if (key === "continue-deep") {
            return (_jsxs("div", { className: "kld-confirm", children: [_jsx("p", { className: "kld-note", children: translate("Keep results and selections. Source identity is rechecked; live disk metadata is refreshed.") }), _jsxs("details", { children: [_jsx("summary", { children: translate("How continuation works") }), _jsx("p", { children: translate("A complete unchanged disk image can reuse its metadata.") })] }), _jsx(ScanOptionsPanel, { setup: setup, busy: c.interactionBlocked, onChange: changeSetup }), _jsxs("div", { className: "kld-dialog-actions", children: [_jsx("button", { type: "button", className: "kld-button", onClick: () => c.openDialog(null), children: translate("Cancel") }), _jsx("button", { type: "button", className: "kld-button is-primary", disabled: c.interactionBlocked || setup.formats.length === 0, onClick: () => void runContinuation(false), children: translate("Continue scan") })] })] }));
        }
        if (key === "resume-deep") {
            const next = c.scan.checkpoint?.next_window ?? 0;
            const windows = c.scan.checkpoint?.windows ?? 0;
            return (_jsxs("div", { className: "kld-confirm", children: [_jsxs("p", { children: [translate("Resume the same depth and signature selection after the last fully completed window ("), next, "/", windows, translate("). Existing candidates and selections remain.")] }), _jsx("p", { children: translate("The source and range plan must match. A changed disk may require a new scan; old results are not proof the data is unchanged.") }), _jsxs("div", { className: "kld-dialog-actions", children: [_jsx("button", { type: "button", className: "kld-button", onClick: () => c.openDialog(null), children: translate("Cancel") }), _jsx("button", { type: "button", className: "kld-button is-primary", disabled: c.interactionBlocked, onClick: () => void runContinuation(true), children: translate("Resume scan") })] })] }));
        }
        return null;
    };
    return {
        filter,
        setup,
        selection,
        splitError,
        select,
        setFilter,
        changeSetup,
        register,
        openImage: () => void openImage(),
        openSplit: (count, size) => void openSplit(count, size),
        stopSplit: () => void cancelVerification(setSplitError),
        closeSplit: () => {
            live.current.setSplitPath(null);
            setSplitError("");
        },
        stopVerification: () => void cancelVerification(d.notify),
        startNew,
        continueDeep,
        resumeDeep,
        dialogContent,
    };
}
