import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
import { TriangleAlert } from "lucide-react";
import { formatBytes, formatCount, translate, translateBackendMessage } from "../../../../i18n/translate";
import { exactSize, share } from "./format";
const str = (v) => (v === null || v === undefined ? "" : String(v));
const count = (v) => (v !== null && v !== undefined && /^\d+$/.test(v) ? formatCount(Number(v)) : str(v));
function Bar({ label, free, allocated, unknown, total }) {
    return (_jsxs("div", { className: "kld-allocation-bar", role: "img", "aria-label": label, children: [_jsx("span", { className: "is-free", style: { width: `${share(free, total)}%` } }), _jsx("span", { className: "is-allocated", style: { width: `${share(allocated, total)}%` } }), _jsx("span", { className: "is-unknown", style: { width: `${share(unknown, total)}%` } })] }));
}
function Lines({ rows }) {
    return (_jsx("dl", { className: "kld-facts", children: rows.map(([label, value]) => (_jsxs("div", { className: "kld-fact", children: [_jsx("dt", { children: label }), _jsx("dd", { children: value })] }, label))) }));
}
function Notes({ notes }) {
    return (_jsx(_Fragment, { children: notes.map((n, i) => (_jsx("p", { className: "kld-details-small", children: translateBackendMessage(n) }, i))) }));
}
const line = (label, value) => `${translate(label)}: ${value}`;
const rangeLine = (r) => `${translateBackendMessage(r.state)}: ${translate("Volume offset")} ${str(r.volume_offset)} / ${translate("Source offset")} ${str(r.source_offset)} / ${exactSize(r.length)}`;
export function IntegrityView({ integrity: g }) {
    const unique = Number(g.unique_bytes);
    const o = g.owner_scan;
    const a = g.acquisition_coverage;
    const q = g.request_evidence;
    const plain = [];
    if (o) {
        if (o.directory_positions)
            plain.push(line("Directory positions examined (total unknown)", str(o.examined)));
        else
            plain.push(line("MFT record positions examined", `${str(o.examined)}/${str(o.total)}`));
        plain.push(line("Omitted records or streams", str(o.skipped)));
        if (o.indexed) {
            plain.push(line("Indexed stream claims", str(o.indexed_owners)), line("Indexed ranges", str(o.indexed_ranges)), line("Index pages", str(o.index_pages)));
            if (o.can_continue)
                plain.push(translate("Run Validate content again to continue the owner index."));
            if (o.query_limited)
                plain.push(translate("Owner query limited; counts are lower bounds."));
        }
        plain.push(line("Observed live stream claims", str(o.matches)), line("Unique live overlap bytes", exactSize(o.overlap_bytes)));
        if (o.limited)
            plain.push(translate("Owner observation limited; more owners may exist."));
        for (const owner of o.owners)
            plain.push(`${str(owner.reference)}${owner.name ? ` / ${owner.name}` : ""}: ${exactSize(owner.overlap_bytes)}`);
    }
    return (_jsxs("section", { className: "kld-integrity", children: [_jsx("h5", { children: translate("Extent integrity evidence") }), Number.isFinite(unique) && unique > 0 && (_jsx(Bar, { label: translate("Unique physical allocation coverage"), free: g.free_bytes, allocated: g.allocated_bytes, unknown: g.unknown_bytes, total: g.unique_bytes })), _jsx(Lines, { rows: [
                    [translate("Layout provenance"), translateBackendMessage(g.provenance)],
                    [translate("Volume/view base"), str(g.view_base)],
                    [translate("Logical length"), exactSize(g.logical_bytes)],
                    [translate("Mapped logical bytes"), exactSize(g.mapped_bytes)],
                    [translate("Unique physical claims"), exactSize(g.unique_bytes)],
                    [translate("Repeated physical bytes"), exactSize(g.repeated_bytes)],
                    [translate("Unmapped logical bytes"), exactSize(g.unmapped_bytes)],
                    [translate("Free bytes"), exactSize(g.free_bytes)],
                    [translate("Allocated bytes"), exactSize(g.allocated_bytes)],
                    [translate("Unknown allocation bytes"), exactSize(g.unknown_bytes)],
                    [translate("Observed unreadable bytes"), exactSize(g.unreadable_bytes)],
                    [translate("Unreadable evidence scope"), translateBackendMessage(g.unreadable_scope)],
                ] }), _jsx("p", { children: `${translate("Extent map:")} ${translate(g.layout_complete ? "complete" : "incomplete or uncertain")}` }), g.allocation_limited && _jsx("p", { className: "kld-details-warning", children: translate("Allocation budget reached; remaining bytes unknown.") }), o && (_jsxs(_Fragment, { children: [_jsx("h6", { children: translate("Live owner observations (bounded)") }), plain.map((t, i) => (_jsx("p", { className: "kld-details-line", children: t }, i)))] })), a ? (_jsxs(_Fragment, { children: [_jsx("h6", { children: translate("Verified acquisition range evidence") }), [
                        line("Acquired bytes", exactSize(a.rescued_bytes)),
                        line("Bad acquisition bytes", exactSize(a.bad_bytes)),
                        line("Pending retry bytes", exactSize(a.pending_bytes)),
                        line("Not acquired bytes", exactSize(a.untried_bytes)),
                        line("Unchecked map bytes", exactSize(a.unknown_bytes)),
                        ...(a.limited ? [translate("Map query limited; unchecked coverage is unknown.")] : []),
                        ...(a.details_limited ? [translate("Range list limited; totals include all examined ranges.")] : []),
                        ...a.ranges.map(rangeLine),
                    ].map((t, i) => (_jsx("p", { className: "kld-details-line", children: t }, i)))] })) : (q && (_jsxs(_Fragment, { children: [_jsx("h6", { children: translate("Observed failed request ranges") }), [
                        line("Unique failed request bytes", exactSize(q.failed_request_bytes)),
                        ...(q.limited ? [translate("Request observation limited; byte count is a lower bound.")] : []),
                        ...(q.details_limited ? [translate("Range list limited; totals include all examined ranges.")] : []),
                        ...q.ranges.map(rangeLine),
                    ].map((t, i) => (_jsx("p", { className: "kld-details-line", children: t }, i)))] }))), _jsx(Notes, { notes: g.notes })] }));
}
export function InspectionReport({ report: r }) {
    const total = Number(r.clusters_total);
    return (_jsxs("section", { className: "kld-inspection", children: [_jsx("h5", { children: translate("Content validation") }), _jsx(Lines, { rows: [
                    [translate("Expected"), r.expected ?? translate("Unknown")],
                    [translate("Detected"), r.detected ?? translate("Unknown")],
                    [translate("Signature"), translateBackendMessage(r.signature)],
                    [translate("Structure"), translateBackendMessage(r.validation)],
                    [translate("Read"), `${formatBytes(r.bytes_examined)} / ${formatBytes(r.size)}`],
                    [translate("Header"), r.header_hex !== "" ? _jsx("code", { className: "kld-header-hex", children: r.header_hex }) : translate("Empty")],
                    ...(r.zero_ratio !== null ? [[translate("Zero blocks"), `${(r.zero_ratio * 100).toFixed(1)}${translate("% sampled")}`]] : []),
                ] }), _jsx("h5", { children: translate("Cluster allocation evidence") }), r.resident ? (_jsx("p", { children: translate("Resident data inside the metadata record.") })) : r.map_available && total > 0 ? (_jsxs(_Fragment, { children: [_jsx(Bar, { label: translate("Allocation evidence"), free: r.clusters_free, allocated: r.clusters_allocated, unknown: r.clusters_unknown, total: r.clusters_total }), _jsx("p", { className: "kld-allocation-legend", children: `${translate("Free:")} ${count(r.clusters_free)} · ${translate("Allocated:")} ${count(r.clusters_allocated)} · ${translate("Unknown:")} ${count(r.clusters_unknown)}` })] })) : (_jsx("p", { children: translate("Allocation information unavailable.") })), _jsx("p", { children: `${translate("Extent map:")} ${translate(r.complete ? "complete" : "incomplete")}` }), r.integrity && _jsx(IntegrityView, { integrity: r.integrity }), r.checks.map((c, i) => c.startsWith("FAIL") ? (_jsxs("p", { className: "kld-details-warning kld-check-line", children: [_jsx(TriangleAlert, { size: 13, "aria-hidden": "true" }), " ", translateBackendMessage(c)] }, i)) : (_jsx("p", { className: "kld-check-line", children: translateBackendMessage(c) }, i))), _jsx(Notes, { notes: r.notes })] }));
}
/** The relation of two candidates' extents (also the comparison's result). */
export function RelationView({ relation: r }) {
    const lines = [
        translateBackendMessage(r.relation),
        r.overlap_bytes !== null && r.overlap_bytes !== undefined ? `${translate("Shared physical bytes")}: ${exactSize(r.overlap_bytes)}` : "",
        r.first_unique_bytes !== null && r.first_unique_bytes !== undefined
            ? `${translate("First / second unique bytes")}: ${exactSize(r.first_unique_bytes)} / ${exactSize(r.second_unique_bytes ?? "0")}`
            : "",
        r.provenance
            .split(" / ")
            .filter((part) => part !== "")
            .map((part) => translateBackendMessage(part))
            .join(" / "),
        r.note !== "" ? translateBackendMessage(r.note) : "",
    ].filter((l) => l !== "");
    return (_jsx("div", { className: "kld-relation", children: lines.map((l, i) => (i === 0 ? _jsx("strong", { children: l }, i) : _jsx("p", { children: l }, i))) }));
}
