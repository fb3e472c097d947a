import { jsxs as _jsxs, jsx as _jsx, Fragment as _Fragment } from "react/jsx-runtime";
// The accepted review as a browsable list: summary, diagnostics, filters,
// one page of observations and the chosen one's details. Names and paths
// from the disk are drawn as text only.
import { useMemo, useState } from "react";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { compareLabels, translate, translateBackendMessage } from "../../i18n/translate";
import { useLanguage } from "../../i18n/useLanguage";
import { PreviewPanel } from "./PreviewPanel";
import { valueText } from "./values";
import { originTexts, origins } from "./accept";
import { clampPage, diagnostics, FIRST_DIAGNOSTICS, freshFilter, inodeFilter, limitDiagnostics, matching, MORE_DIAGNOSTICS, pageCount, pageOf, } from "./browse";
export const stateTexts = {
    CurrentRecord: "Current record",
    GenerationConflict: "Generation differs",
    DeletedSlot: "Free deleted slot",
    AllocatedConflict: "Conflicting name or type",
    AllocatedSlot: "Current allocated slot",
    FreeSlot: "Free slot, unverified",
    UnknownSlot: "Current state unknown",
};
const statusTexts = { BoundedEvidence: "Bounded evidence", PartialEvidence: "Partial evidence", Unsupported: "Unsupported" };
const sorts = [
    ["discovery", "Discovery order"],
    ["name", "Name"],
    ["inode", "Inode"],
    ["historicalSize", "Historical logical size"],
    ["currentSize", "Current logical size"],
];
const DASH = "—";
const show = (v) => (v === null || v === undefined ? DASH : String(v));
export function ObservationBrowser({ model, working, panel }) {
    const [filter, setFilter] = useState(freshFilter);
    const [page, setPage] = useState(0);
    const [selected, setSelected] = useState(null);
    const [limit, setLimit] = useState(FIRST_DIAGNOSTICS);
    // The sort by label and the diagnostics' words follow the language.
    const language = useLanguage();
    const rows = useMemo(() => matching(model, filter, compareLabels), [model, filter, language]);
    const shownPage = clampPage(page, rows.length);
    const onPage = pageOf(rows, shownPage);
    const chosen = onPage.find((o) => o.row.id === selected) ?? null;
    const diag = useMemo(() => diagnostics(model, translate), [model, language]);
    const limited = limitDiagnostics(diag, limit);
    const report = model.report;
    const status = String(report.status);
    const flavor = String(report.superblock.flavor).toUpperCase();
    const change = (next) => {
        if (working)
            return;
        setFilter((f) => ({ ...f, ...next }));
        setPage(0);
        setSelected(null);
    };
    const turn = (to) => {
        if (working)
            return;
        setPage(clampPage(to, rows.length));
        setSelected(null);
    };
    return (_jsxs("div", { className: "kld-ext-browser", children: [_jsxs("p", { className: "kld-tool-row", children: [_jsxs("span", { className: status === "BoundedEvidence" ? "" : "is-warning", children: [translate(statusTexts[status] ?? status), " \u00B7 ", flavor] }), _jsxs("span", { children: [model.observations.length.toLocaleString(), " ", translate("observations")] }), _jsxs("span", { children: [translate("Image offset"), ": ", show(report.view_base)] }), _jsxs("span", { children: [show(report.view_bytes), " B"] }), _jsx("span", { className: "kld-note", children: translate("Not a count of unique or recoverable files.") })] }), _jsxs("details", { children: [_jsxs("summary", { children: [translate("Coverage & diagnostics"), " \u00B7 ", diag.total] }), _jsxs("ul", { children: [limited.messages.map((m, i) => (_jsx("li", { children: translateBackendMessage(m) }, `m${i}`))), limited.conflicts.map((c, i) => (_jsx("li", { children: c }, `c${i}`)))] }), limited.more ? (_jsxs("p", { children: [translate("Only the first {count} diagnostics per group are displayed.", { count: limit }), " ", limit < MORE_DIAGNOSTICS ? (_jsx("button", { type: "button", className: "kld-link", disabled: working, onClick: () => setLimit(MORE_DIAGNOSTICS), children: translate("Show more diagnostics") })) : null] })) : null] }), _jsxs("div", { className: "kld-tool-row", children: [_jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Search observations") }), _jsx("input", { type: "search", value: filter.search, disabled: working, placeholder: translate("Search name, path, inode, generation…"), onChange: (e) => change({ search: e.target.value }) })] }), _jsx(DropdownSelect, { accessibleName: translate("Evidence origin"), options: [
                            { value: "all", text: translate("All observations") },
                            ...origins.map((o) => ({ value: o, text: `${translate(originTexts[o])} (${model.counts[o]})` })),
                        ], value: filter.origin, disabled: working, onChange: (v) => change({ origin: v }) }), _jsx(DropdownSelect, { accessibleName: translate("Current state"), options: [{ value: "all", text: translate("All states") }, ...Object.entries(stateTexts).map(([value, t]) => ({ value, text: translate(t) }))], value: filter.state, disabled: working, onChange: (v) => change({ state: v }) }), _jsx(DropdownSelect, { accessibleName: translate("Sort observations"), options: sorts.map(([value, t]) => ({ value, text: translate(t) })), value: filter.sort, disabled: working, onChange: (v) => change({ sort: v }) }), filter.inode !== null ? (_jsxs("span", { className: "kld-chip", children: [translate("Inode"), ": ", filter.inode, " ", _jsx("button", { type: "button", className: "kld-link", disabled: working, onClick: () => change({ inode: null }), children: translate("Clear inode filter") })] })) : null] }), _jsxs("div", { className: "kld-ext-panes", children: [_jsxs("div", { children: [onPage.length > 0 ? (_jsxs("table", { className: "kld-health-table", children: [_jsx("thead", { children: _jsx("tr", { children: [
                                                ["name", translate("Name / evidence")],
                                                ["inode", translate("Inode")],
                                                ["sequence", translate("Journal sequence")],
                                                ["historicalSize", translate("Historical size")],
                                                ["state", translate("Current state")],
                                            ].map(([key, text]) => (_jsx("th", { scope: "col", "aria-sort": filter.sort === key ? "ascending" : undefined, children: text }, key))) }) }), _jsx("tbody", { children: onPage.map((o) => (_jsxs("tr", { "aria-selected": o.row.id === selected, onClick: () => !working && setSelected(o.row.id), children: [_jsxs("td", { children: [_jsx("button", { type: "button", className: "kld-link", dir: "auto", title: o.row.path_display ?? o.row.name_display ?? undefined, disabled: working, children: o.row.name_display ?? translate("Unnamed observation") }), _jsxs("small", { dir: "auto", children: [translate(originTexts[o.row.origin]), o.row.path_display !== null ? ` · ${o.row.path_display}` : ""] })] }), _jsx("td", { className: "kld-num", children: show(o.row.inode) }), _jsx("td", { className: "kld-num", children: show(o.row.sequence) }), _jsx("td", { className: "kld-num", title: show(o.row.historical_logical_bytes), children: show(o.row.historical_logical_bytes) }), _jsx("td", { className: o.state === "GenerationConflict" || o.state === "AllocatedConflict" ? "is-warning" : "", children: translate(stateTexts[o.state]) })] }, o.row.id))) })] })) : (_jsx("p", { className: "kld-note", children: translate(model.observations.length > 0 ? "No matching observations." : "No metadata observations admitted. This does not prove that no deleted files exist.") })), _jsxs("p", { className: "kld-tool-row", children: [_jsx("span", { children: translate("{count} matching observations", { count: rows.length }) }), _jsx("button", { type: "button", className: "kld-button", disabled: working || shownPage === 0, onClick: () => turn(shownPage - 1), children: translate("Previous page") }), _jsx("span", { children: `${shownPage + 1} / ${pageCount(rows.length)}` }), _jsx("button", { type: "button", className: "kld-button", disabled: working || shownPage + 1 >= pageCount(rows.length), onClick: () => turn(shownPage + 1), children: translate("Next page") })] })] }), _jsx("section", { "aria-label": translate("Observation details"), children: chosen ? (_jsxs(_Fragment, { children: [panel ? _jsx(PreviewPanel, { ...panel, observation: chosen }, chosen.row.id) : null, _jsx(Details, { observation: chosen, model: model, working: working, onBrowse: (inode) => change(inodeFilter(inode)) })] })) : (_jsx("p", { className: "kld-note", children: translate("Select a metadata observation to inspect its evidence.") })) })] })] }));
}
const yesNo = (v) => (v === true ? translate("Yes") : v === false ? translate("No") : DASH);
const bytes = (v) => (v === null || v === undefined ? DASH : `${String(v)} B`);
const pair = (a, b) => `${show(a)} / ${show(b)}`;
function Facts({ rows }) {
    return (_jsx("dl", { className: "kld-ext-facts", children: rows.map(([term, value]) => (_jsxs("div", { children: [_jsx("dt", { children: term }), _jsx("dd", { dir: "auto", children: value })] }, term))) }));
}
function Details({ observation, model, working, onBrowse }) {
    const r = observation.row;
    const related = r.inode !== null ? (model.byInode.get(r.inode)?.length ?? 0) : 0;
    const m = observation.current;
    const entry = observation.entry;
    const name = observation.nameRecord;
    const version = observation.inodeVersion;
    const directory = observation.directoryVersion;
    const current = [
        [translate("Inode"), show(r.inode)],
        [translate("Allocation"), valueText(r.current_allocation)],
        [translate("Current generation"), show(r.current_generation)],
        [translate("Current logical size"), bytes(r.current_logical_bytes)],
        [translate("Type"), valueText(m?.kind)],
        [translate("Inode checksum"), valueText(m?.checksum)],
        [translate("Link count"), show(m?.links)],
        [translate("Deletion metadata claim"), m ? yesNo(m.deleted_metadata_claim === true) : DASH],
    ];
    if (m && m.deletion_time !== null && m.deletion_time !== undefined)
        current.push([translate("Deletion time (raw seconds)"), show(m.deletion_time)]);
    if (m && m.source_offset !== null && m.source_offset !== undefined)
        current.push([translate("Current inode image offset"), show(m.source_offset)]);
    const historical = name !== null || version !== null || (entry !== null && entry.historical_identity !== null && entry.historical_identity !== undefined);
    const history = [
        [translate("Journal sequence"), show(r.sequence)],
        [translate("Historical generation"), show(r.historical_generation)],
        [translate("Historical logical size"), bytes(r.historical_logical_bytes)],
        [translate("Historical identity"), translate("Not established")],
    ];
    if (name)
        history.push([translate("Name association"), valueText(name.match_status)], [translate("Alternate name observed"), yesNo(name.alternate_name_same_nonzero_generation_seen)], [translate("Name bytes (hex)"), show(name.name_hex)], [translate("Name record image offset"), show(name.source_offset)], [translate("Parent inode / generation"), pair(name.parent_inode, name.parent_generation)]);
    if (version)
        history.push([translate("Transaction integrity"), valueText(version.integrity)], [translate("Inode checksum"), valueText(version.inode_checksum)], [translate("Historical allocation"), valueText(version.historical_allocation)], [translate("Generation relation"), valueText(version.generation_relation)], [translate("Other generation observed"), yesNo(version.other_generation_observed)], [translate("Inode-table revoke observed"), yesNo(version.other_sequence_revoke_seen)], [translate("Historical link count"), show(version.links)], [translate("Logged inode-table block"), show(version.target_table_block)], [translate("Journal block / slot"), pair(version.journal_block, version.slot_offset)], [translate("Logged copy image offset"), show(version.source_offset)]);
    if (directory)
        history.push([translate("Directory checksum"), valueText(directory.block_checksum)], [translate("Directory revoke observed"), yesNo(directory.other_sequence_revoke_seen)], [translate("Logged directory block"), show(directory.target_fs_block)]);
    const record = entry && (r.origin === "DirectoryLiveRecord" || r.origin === "DirectoryHistoricalClaim")
        ? [
            [translate("Record origin"), valueText(entry.origin)],
            [translate("Target state"), valueText(entry.target_state)],
            [translate("Name bytes (hex)"), show(entry.name_hex)],
            [translate("Parent inode / generation"), pair(entry.parent_inode, entry.parent_generation)],
            [translate("Directory checksum"), valueText(entry.block_checksum)],
            [translate("Current live reference seen"), yesNo(entry.current_live_reference_seen)],
            [translate("Current name conflict"), yesNo(entry.current_name_conflict)],
            [translate("Name record image offset"), show(entry.source_offset)],
        ]
        : null;
    return (_jsxs("div", { children: [_jsx("h4", { dir: "auto", children: r.name_display ?? translate("Unnamed observation") }), _jsxs("p", { children: [translate(originTexts[r.origin]), " \u00B7 ", translate(stateTexts[observation.state])] }), _jsx("p", { dir: "auto", children: r.path_display ?? translate("Path not established") }), _jsx("p", { className: "kld-note", children: translate("No content admission") }), _jsxs("section", { "aria-label": translate("Current inode metadata"), children: [_jsx("h5", { children: translate("Current inode metadata") }), _jsx(Facts, { rows: current }), observation.reason !== null ? _jsx("p", { className: "is-warning", children: translateBackendMessage(observation.reason) }) : null] }), historical ? (_jsxs("section", { "aria-label": translate("Historical evidence"), children: [_jsx("h5", { children: translate("Historical evidence") }), _jsx(Facts, { rows: history }), _jsx("p", { className: "kld-note", children: translate("A matching generation or journal checksum does not verify the original file content. A revoke is evidence, not proof of overwrite or global chronology.") })] })) : null, record ? (_jsxs("section", { "aria-label": translate("Directory record"), children: [_jsx("h5", { children: translate("Directory record") }), _jsx(Facts, { rows: record }), entry?.origin !== "LiveRecord" ? _jsx("p", { className: "kld-note", children: translate("Directory slack has no historical generation or original size.") }) : null] })) : null, r.inode !== null ? (_jsxs("section", { "aria-label": translate("Related observations"), children: [_jsx("h5", { children: translate("Related observations") }), _jsx("p", { children: translate("{count} observations reference this inode number.", { count: related }) }), _jsx("p", { className: "kld-note", children: translate("Same inode number does not establish the same historical file. No version is selected automatically.") }), _jsx("button", { type: "button", className: "kld-button", disabled: working, onClick: () => onBrowse(r.inode), children: translate("Browse this inode") })] })) : null] }));
}
