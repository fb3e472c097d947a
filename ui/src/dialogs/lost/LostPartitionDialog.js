import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// "Find lost partitions": searches a registered RAW image for partitions,
// shows the report, and opens the chosen candidate as a virtual partition.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Loader2, Search, ShieldCheck, X } from "lucide-react";
import * as cmd from "../../commands";
import { CompactSection } from "../../controls/CompactSection";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { DecodeError } from "../../decode";
import { errorText } from "../../errors";
import { displayPath, formatBytes, translate, translateBackendMessage } from "../../i18n/translate";
import { useFocusReturn } from "../imaging/focusReturn";
import { checkRange, decodeReport, depths, relationText, selectable, stopText } from "./model";
import "../tools.css";
async function search(sourceId, sector, depth, start, end) {
    const reply = await cmd.findLostPartitions(sourceId, sector, depth, start, end);
    try {
        return decodeReport(reply);
    }
    catch (error) {
        if (error instanceof DecodeError)
            throw new Error("Invalid program response");
        throw error;
    }
}
export function LostPartitionDialog({ source, onRegister, onWorking, onClose, }) {
    useFocusReturn();
    const [sector, setSector] = useState(512);
    const [depth, setDepth] = useState("aligned");
    const [start, setStart] = useState("0");
    const [end, setEnd] = useState("");
    const [chosen, setChosen] = useState(null);
    const [acknowledged, setAcknowledged] = useState(false);
    const [includeLive, setIncludeLive] = useState(true);
    const [report, setReport] = useState(null);
    const [error, setError] = useState("");
    const [working, setWorking] = useState(false);
    const guard = useRef(false);
    const shown = useRef(null);
    useEffect(() => onWorking(working), [working]);
    useEffect(() => () => onWorking(false), []);
    const range = checkRange(start, end, source.total, sector);
    const clearChoice = () => {
        setChosen(null);
        setAcknowledged(false);
    };
    const show = (r) => {
        shown.current = r;
        setReport(r);
    };
    const guarded = async (work) => {
        if (guard.current)
            return;
        guard.current = true;
        setWorking(true);
        setError("");
        try {
            await work();
        }
        catch (e) {
            setError(errorText(e));
        }
        finally {
            guard.current = false;
            setWorking(false);
        }
    };
    const runSearch = () => {
        clearChoice();
        void guarded(async () => {
            const old = shown.current;
            show(null);
            if (old)
                await cmd.discardPartitionReport(old.ticket);
            show(await search(source.id, sector, depth, start, end === "" ? null : end));
        });
    };
    const select = () => {
        const r = shown.current;
        if (!r || chosen === null)
            return;
        void guarded(async () => {
            show(null);
            const row = await cmd.selectLostPartition(r.ticket, chosen, acknowledged, includeLive);
            onRegister(row);
            onClose();
        });
    };
    const close = () => {
        void guarded(async () => {
            const r = shown.current;
            if (r)
                await cmd.discardPartitionReport(r.ticket);
            show(null);
            onClose();
        });
    };
    const stop = () => {
        cmd.cancelScan().catch((e) => setError(errorText(e)));
    };
    const heading = translate("Find lost partitions");
    const name = displayPath(source.name);
    const depthLabel = translate(depths.find((d) => d.depth === depth).label);
    const endShown = end === "" ? formatBytes(source.total) : formatBytes(end);
    const note = `${depthLabel} · ${formatBytes(start)} – ${endShown} · ${sector} B`;
    const candidate = report?.candidates.find((c) => c.index === chosen) ?? null;
    const canSelect = !working && selectable(report, chosen, acknowledged);
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: !working, isKeyboardDismissDisabled: true, shouldCloseOnInteractOutside: (el) => !el.closest(".kld-titlebar"), onOpenChange: (o) => !o && !working && close(), className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel kld-tool-panel", "data-tool": "lost", children: _jsxs(Dialog, { "aria-label": heading, className: "kld-dialog", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsxs(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: [_jsx(Search, { size: 18, "aria-hidden": "true" }), heading] }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close dialog"), title: translate("Close dialog"), disabled: working, onClick: close, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsxs("div", { className: "kld-dialog-body kld-tool-body", children: [_jsxs("p", { className: "kld-tool-source", children: [_jsx("span", { className: "kld-clip", dir: "auto", title: name, children: name }), _jsx("span", { className: "kld-num", children: formatBytes(source.total) })] }), _jsxs("p", { className: "kld-note", children: [_jsx(ShieldCheck, { size: 16, "aria-hidden": "true" }), translate("Read-only virtual volumes. No partition table changes or mounting.")] }), _jsx(CompactSection, { icon: _jsx(Search, { size: 16 }), title: "Advanced options", note: note, children: _jsxs("fieldset", { className: "kld-tool-fields", disabled: working, children: [_jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("Logical sector") }), _jsx(DropdownSelect, { accessibleName: translate("Logical sector"), options: [
                                                        { value: "512", text: translate("512 B") },
                                                        { value: "4096", text: translate("4096 B") },
                                                    ], value: String(sector), disabled: working, onChange: (v) => {
                                                        setSector(Number(v));
                                                        clearChoice();
                                                    } })] }), _jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("Search depth") }), _jsx(DropdownSelect, { accessibleName: translate("Search depth"), options: depths.map((d) => ({ value: d.depth, text: translate(d.label) })), value: depth, disabled: working, onChange: (v) => {
                                                        setDepth(v);
                                                        clearChoice();
                                                    } })] }), _jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Start byte") }), _jsx("input", { inputMode: "numeric", value: start, onChange: (e) => {
                                                        setStart(e.target.value);
                                                        clearChoice();
                                                    } })] }), _jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("End byte (exclusive)") }), _jsx("input", { inputMode: "numeric", placeholder: translate("End of image"), value: end, onChange: (e) => {
                                                        setEnd(e.target.value);
                                                        clearChoice();
                                                    } })] })] }) }), _jsxs("div", { className: "kld-tool-row", children: [_jsxs("small", { className: "kld-muted", title: translate("Each search is limited to 512 MiB of reads or 60 seconds. Aligned search samples every 1 MiB."), children: [translate("Search limit"), ": ", translate("512 MiB · 60 s")] }), _jsx("span", { className: "kld-spacer" }), working ? (_jsx("button", { type: "button", className: "kld-button", onClick: stop, children: translate("Stop") })) : null, _jsxs("button", { type: "button", className: "kld-button is-primary", disabled: working || range === null, onClick: runSearch, children: [working ? _jsx(Loader2, { className: "kld-spin", size: 16, "aria-hidden": "true" }) : _jsx(Search, { size: 16, "aria-hidden": "true" }), translate("Search")] })] }), range === null ? _jsx("p", { className: "kld-warning-line", children: translate("Enter an aligned byte range within the image.") }) : null, error ? (_jsx("p", { className: "kld-dialog-error", role: "alert", children: translateBackendMessage(error) })) : null, report ? (_jsxs("div", { className: "kld-report", children: [_jsxs("p", { children: [_jsx("strong", { children: translate(stopText(report.stop)) }), " ", report.candidates.length, " ", translate("Partition candidates"), " \u00B7 ", formatBytes(report.read_bytes), " ", translate("read"), " ", _jsxs("small", { children: [translate("Next examined offset"), ": ", report.next_offset, " / ", report.scope_end] })] }), report.stop !== "complete_scope" ? _jsx("p", { className: "kld-warning-line", children: translate("Search is incomplete. Missing candidates do not prove that no partition exists.") }) : null, report.candidates.length === 0 ? (_jsx("p", { children: translate("No verified partition candidates in this search.") })) : (_jsxs("table", { className: "kld-source-table kld-report-table", children: [_jsx("thead", { children: _jsxs("tr", { children: [_jsx("td", {}), _jsx("th", { scope: "col", children: translate("File system") }), _jsx("th", { scope: "col", className: "kld-num", children: translate("Start byte") }), _jsx("th", { scope: "col", className: "kld-num", children: translate("Capacity") }), _jsx("th", { scope: "col", children: translate("Evidence") }), _jsx("th", { scope: "col", children: translate("Relation") })] }) }), _jsx("tbody", { children: report.candidates.map((c) => (_jsxs("tr", { className: chosen === c.index ? "is-selected" : undefined, "aria-selected": chosen === c.index, onClick: () => {
                                                        if (working || !c.can_open)
                                                            return;
                                                        setChosen(c.index);
                                                        setAcknowledged(false);
                                                    }, children: [_jsx("td", { children: _jsx("input", { type: "radio", name: "partition-candidate", "aria-label": `${c.filesystem} ${c.start}`, checked: chosen === c.index, disabled: working || !c.can_open, onClick: (e) => e.stopPropagation(), onChange: () => {
                                                                    setChosen(c.index);
                                                                    setAcknowledged(false);
                                                                } }) }), _jsx("td", { children: c.filesystem }), _jsx("td", { className: "kld-num", title: `${c.start} B`, children: formatBytes(c.start) }), _jsxs("td", { className: "kld-num", title: c.length, children: [formatBytes(c.length), c.readable_length !== c.length ? _jsxs("small", { className: "kld-warn", children: [" ", translate("Truncated")] }) : null] }), _jsxs("td", { children: [c.evidence_score, "/100 ", _jsx("small", { children: c.engine_verified ? translate("Filesystem verified") : translate("Not verified") })] }), _jsxs("td", { children: [translate(relationText(c.relation)), c.conflict ? _jsxs("small", { className: "kld-warn", children: [" ", translate("Conflicting evidence")] }) : null] })] }, c.index))) })] })), _jsx("p", { className: "kld-muted", children: translate("Evidence score is not a recovery probability.") }), report.diagnostics.length > 0 ? (_jsxs("details", { children: [_jsxs("summary", { children: [translate("Diagnostics"), " (", report.diagnostics.length, ")"] }), report.diagnostics.map((d, i) => (_jsx("p", { children: translateBackendMessage(d) }, i)))] })) : null, candidate ? (_jsxs("div", { className: "kld-selection-panel", children: [_jsx("p", { children: candidate.primary_valid
                                                    ? translate("Primary boot verified")
                                                    : candidate.backup_valid
                                                        ? translate("Backup boot used in memory")
                                                        : translate("Boot not verified") }), candidate.conflict ? (_jsxs("label", { className: "kld-format", children: [_jsx("input", { type: "checkbox", checked: acknowledged, disabled: working, onChange: (e) => setAcknowledged(e.target.checked) }), translate("I understand this candidate may overlap or be an embedded image.")] })) : null] })) : null, _jsxs("label", { className: `kld-card kld-check-card${includeLive ? " is-chosen" : ""}`, children: [_jsx("input", { type: "checkbox", checked: includeLive, disabled: working, onChange: (e) => setIncludeLive(e.target.checked) }), _jsxs("span", { className: "kld-card-text", children: [_jsx("strong", { children: translate("Include live files") }), _jsx("small", { children: translate("Find existing and deleted files in the virtual partition. File content is rechecked on access.") })] })] })] })) : null, _jsxs("div", { className: "kld-dialog-actions", children: [_jsx("button", { type: "button", className: "kld-button", disabled: working, onClick: close, children: translate("Close") }), _jsx("button", { type: "button", className: "kld-button is-primary", disabled: !canSelect, onClick: select, children: translate("Select virtual partition") })] })] })] }) }) }));
}
