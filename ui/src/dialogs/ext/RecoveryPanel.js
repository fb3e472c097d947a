import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// "EXT recovery": one whole stream of the admitted observation, read again
// from the source into a new file on another physical disk, its receipt
// checked before it is shown.
import { useRef, useState } from "react";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { windowOp } from "../../bridge";
import { errorText } from "../../errors";
import { translate, translateBackendMessage } from "../../i18n/translate";
import { modeAdmitted } from "./preview";
import { HistoricalCounts } from "./PreviewPanel";
import { buildRecovery, checkRecoveryReceipt, recoverableSize } from "./receipts";
import { outcomeText, recoveryModeText } from "./texts";
const MODES = ["Current", "DigestVerified", "UnverifiedSalvage"];
export function RecoveryPanel({ sourceId, model, jobs, preview, sessions, working, admission }) {
    const [mode, setMode] = useState("");
    const [digest, setDigest] = useState("");
    const [acknowledged, setAcknowledged] = useState(false);
    const [folder, setFolder] = useState("");
    const [receipt, setReceipt] = useState(null);
    const [error, setError] = useState("");
    const [choosing, setChoosing] = useState(false);
    const flight = useRef(false);
    const admitted = MODES.filter((m) => modeAdmitted(admission, m));
    const offered = recoverableSize(admission) !== null && admitted.length > 0;
    const request = buildRecovery(admission, { mode, digest, acknowledged });
    const disabled = working || choosing;
    const choose = async () => {
        if (disabled)
            return;
        setChoosing(true);
        try {
            const picked = await windowOp("dialog.open", { directory: true, multiple: false });
            if (typeof picked === "string" && picked !== "") {
                setFolder(picked);
                setReceipt(null);
                setError("");
                setAcknowledged(false);
            }
        }
        catch (e) {
            setError(errorText(e));
        }
        finally {
            setChoosing(false);
        }
    };
    const recover = () => {
        if (!request || folder === "" || disabled || flight.current)
            return;
        setReceipt(null);
        setError("");
        setAcknowledged(false);
        flight.current = true;
        const sent = request;
        jobs
            .recover(sourceId, model, sent, folder, preview, sessions)
            .then((reply) => setReceipt(checkRecoveryReceipt(reply, model, admission, sent)))
            .catch((e) => setError(errorText(e)))
            .finally(() => {
            flight.current = false;
        });
    };
    return (_jsxs("section", { className: "kld-ext-recovery", "aria-label": translate("EXT recovery"), children: [_jsx("h4", { children: translate("EXT recovery") }), _jsx("p", { className: "kld-note", children: translate("Full logical stream only, up to 8 MiB. Re-read source independently of preview. Output requires a different physical disk; existing files are never overwritten.") }), offered ? (_jsxs("div", { className: "kld-ext-form", children: [_jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("Recovery mode") }), _jsx(DropdownSelect, { accessibleName: translate("Recovery mode"), options: [{ value: "", text: translate("Select recovery mode"), disabled: true }, ...admitted.map((m) => ({ value: m, text: recoveryModeText(m) }))], value: mode, disabled: disabled, onChange: (v) => {
                                    setMode(v);
                                    setDigest("");
                                    setReceipt(null);
                                    setError("");
                                    setAcknowledged(false);
                                } })] }), mode === "DigestVerified" ? (_jsxs(_Fragment, { children: [_jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Independent full-file SHA-256") }), _jsx("input", { maxLength: 64, spellCheck: false, autoComplete: "off", value: digest, disabled: disabled, onChange: (e) => {
                                            setDigest(e.target.value);
                                            setReceipt(null);
                                            setError("");
                                            setAcknowledged(false);
                                        } })] }), _jsx("p", { className: "kld-note", children: translate("Use an independently known digest of the entire original file, not a preview hash.") })] })) : null, mode === "UnverifiedSalvage" ? (_jsxs("label", { className: "kld-check", children: [_jsx("input", { type: "checkbox", checked: acknowledged, disabled: disabled, onChange: (e) => {
                                    setAcknowledged(e.target.checked);
                                    setReceipt(null);
                                } }), _jsx("span", { children: translate("I accept an unverified segment bundle, not a complete recovered file.") })] })) : null, _jsxs("p", { className: "kld-tool-row", children: [_jsx("button", { type: "button", className: "kld-button", disabled: disabled, onClick: () => void choose(), children: translate("Choose separate destination") }), folder !== "" ? (_jsx("span", { className: "kld-clip", dir: "auto", title: folder, children: folder })) : null] }), _jsx("button", { type: "button", className: "kld-button is-primary", disabled: disabled || request === null || folder === "", onClick: recover, children: translate("Recover to new output") })] })) : (_jsx("p", { className: "kld-note is-warning", children: translate("No bounded full-stream recovery mode admitted.") })), error !== "" ? (_jsx("p", { className: "kld-alert", role: "alert", children: translateBackendMessage(error) })) : null, receipt ? _jsx(ReceiptView, { receipt: receipt }) : null] }));
}
function ReceiptView({ receipt }) {
    const h = receipt.historical;
    const warn = receipt.outcome === "UnverifiedBundle" || receipt.outcome === "NoContent";
    return (_jsxs("div", { className: "kld-ext-receipt", children: [_jsx("p", { className: warn ? "is-warning" : "", children: _jsx("strong", { children: outcomeText(receipt.outcome) }) }), _jsxs("dl", { children: [_jsx("dt", { children: translate("Logical size") }), _jsxs("dd", { children: [receipt.logical_bytes, " B"] }), _jsx("dt", { children: translate("Returned bytes") }), _jsxs("dd", { children: [receipt.returned_bytes, " B"] }), h ? _jsx(HistoricalCounts, { h: h }) : null, receipt.path !== null ? (_jsxs(_Fragment, { children: [_jsx("dt", { children: translate("Published output") }), _jsx("dd", { dir: "auto", className: "kld-clip", title: receipt.path, children: receipt.path }), _jsx("dt", { children: translate("Stored bytes") }), _jsxs("dd", { children: [receipt.stored_bytes, " B"] }), _jsx("dt", { children: translate("Output SHA-256 (readback)") }), _jsx("dd", { className: "kld-mono", children: receipt.output_sha256 })] })) : null] }), h ? _jsx("p", { className: "kld-note", children: translate("Historical identity is not established. Missing ranges are not zero-filled.") }) : null, receipt.outcome === "UnverifiedBundle" ? (_jsx("p", { className: "kld-note is-warning", children: translate("This is a JSON evidence bundle, not a recovered complete file. Each segment retains its logical offset and observed hash.") })) : null, receipt.outcome === "NoContent" ? _jsx("p", { className: "kld-note", children: translate("No file was published; the requested historical content did not pass the read gate.") }) : null] }));
}
