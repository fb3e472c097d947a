import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
import { displayPath, formatBytes, formatDateTime, languageFormat, translate } from "../../i18n/translate";
import { isObject } from "../../decode";
import { ataOf, attributeFailed, attributeName, formatDataUnits, gradeOf, hasWarningSign, hddMode, hddValues, thresholdOf, vendorProfile, vendorValues, } from "./checks";
const DASH = "—";
export const availabilityTexts = {
    Observed: "Report received",
    Partial: "Partial health evidence",
    Unsupported: "Health query unsupported",
    Unavailable: "Health data unavailable",
    AccessDenied: "Access denied",
    Malformed: "Invalid device response",
    DeviceChanged: "Device identity changed",
    Cancelled: "Query cancelled",
    TimedOut: "Query timed out",
};
const busTexts = {
    Ata: "ATA",
    Sata: "SATA",
    Nvme: "NVMe",
    Usb: "USB",
    Raid: "RAID",
    Scsi: "SCSI",
    Sas: "SAS",
    Virtual: "Virtual",
    Other: "Other",
    Unknown: "Unknown",
};
const assessmentTexts = {
    WarningReported: "Device warning reported",
    NoWarningReported: "No warning reported",
    Unknown: "Unknown",
};
export const warningTexts = {
    SpareBelowThreshold: "Available spare below threshold",
    TemperatureThreshold: "Device temperature warning",
    ReliabilityDegraded: "Reliability degraded",
    MediaReadOnly: "Media has entered read-only mode",
    VolatileBackupFailed: "Volatile memory backup failed",
    UnrecognizedCriticalWarning: "Unrecognized critical warning bits",
    EnduranceEstimateConsumed: "Estimated endurance consumed",
    HistoricalMediaErrors: "Historical media integrity errors reported",
    FailurePredicted: "Failure predicted by Linux driver.",
};
/** A decimal counter in the grouping of the interface language. */
export function formatCounter(value, approximate = false) {
    if (value === null || value === undefined || !/^\d+$/.test(value))
        return DASH;
    const shown = new Intl.NumberFormat(languageFormat()).format(BigInt(value));
    return approximate ? `≈ ${shown}` : shown;
}
const hex = (n, digits) => n.toString(16).toUpperCase().padStart(digits, "0");
const sataText = (n) => (n === 1 ? "SATA/150" : n === 2 ? "SATA/300" : n === 3 ? "SATA/600" : DASH);
function Fact({ label, value, warn }) {
    return (_jsxs("div", { className: `kld-fact${warn ? " is-warning" : ""}`, children: [_jsx("dt", { children: translate(label) }), _jsx("dd", { title: value, dir: "auto", children: value })] }));
}
export function ReportView({ report, observedAt, status, hdd, row }) {
    const { grade, endurance } = gradeOf(report, hdd, row);
    const hddOn = hddMode(hdd, report);
    const windows = report?.windows ?? null;
    const counters = windows?.counters ?? null;
    const ata = report ? ataOf(report) : null;
    const profile = vendorProfile(row, report);
    const vendor = report ? vendorValues(row, report) : null;
    const hddKeys = report && hddOn ? hddValues(report) : null;
    const sign = hasWarningSign(report);
    const info = isObject(row?.deviceInfo) ? row.deviceInfo : {};
    const infoText = (key) => (typeof info[key] === "string" && info[key] !== "" ? info[key] : null);
    const infoNum = (key) => (typeof info[key] === "number" ? info[key] : null);
    const protocol = report?.protocol ?? null;
    let line;
    if (!report)
        line = status;
    else if (windows && ((!report.nvme && !ata) || sign))
        line = translate("Linux reliability counters");
    else
        line = translate(report.availability === "Observed" ? assessmentTexts[report.assessment] : availabilityTexts[report.availability]);
    let temperature = DASH;
    if (report?.nvme) {
        const k = report.nvme.temperature_kelvin;
        if (k !== null)
            temperature = `${(k - 273.15).toFixed(1)} °C`;
    }
    else if (counters?.temperature !== null && counters?.temperature !== undefined) {
        temperature = `${counters.temperature} °C`;
    }
    else {
        const guess = hddKeys?.temperature ?? vendor?.temperature ?? null;
        if (guess !== null)
            temperature = `≈ ${guess} °C`;
    }
    const hotCard = (report?.warnings.includes("TemperatureThreshold") ?? false) ||
        (counters !== null && counters.temperature !== null && counters.temperature_max !== null && counters.temperature >= counters.temperature_max);
    const pcie = [infoText("pcieCurrent"), infoText("pcieMax")];
    const transfer = pcie[0] !== null || pcie[1] !== null
        ? pcie.map((p) => p ?? DASH).join(" | ")
        : protocol && (protocol.sata_current !== null || protocol.sata_max !== null)
            ? [sataText(protocol.sata_current), sataText(protocol.sata_max)].join(" | ")
            : DASH;
    const letters = Array.isArray(info.driveLetters) ? info.driveLetters.filter((l) => typeof l === "string").join("  ") : "";
    const rpm = infoNum("rotationRpm") ?? protocol?.rotation_rpm ?? null;
    const cache = info.writeCacheEnabled === true ? "Enabled" : info.writeCacheEnabled === false ? "Disabled" : null;
    const features = [];
    if (report && (report.nvme || ata || report.predicted_failure !== null || (windows?.predicted_failure ?? null) !== null) && protocol?.smart_supported !== false)
        features.push("SMART");
    if (protocol?.trim_supported === true)
        features.push("TRIM");
    if (protocol?.ncq_supported === true)
        features.push("NCQ");
    if (protocol?.write_cache_supported === true)
        features.push(translate("Write cache"));
    const health = windows?.status ?? infoText("windowsHealth");
    const healthText = health === null ? DASH : translate(health === "Healthy" ? "Good" : health === "Warning" ? "Caution" : "Bad");
    const bytesOf = (key) => (infoNum(key) === null ? DASH : `${infoNum(key)} B`);
    const bus = typeof row?.busType === "string" && row.busType !== "" ? row.busType : report ? translate(busTexts[report.bus]) : DASH;
    const hours = report?.nvme
        ? formatCounter(report.nvme.power_on_hours)
        : counters?.power_on_hours
            ? formatCounter(counters.power_on_hours)
            : formatCounter(hddKeys?.hours ?? vendor?.hours, true);
    const cycles = report?.nvme ? formatCounter(report.nvme.power_cycles) : formatCounter(hddKeys?.cycles ?? vendor?.cycles, true);
    const above = (t) => t !== null && t !== undefined && BigInt(t) > 0n;
    const gradeClass = grade === "Bad" ? "is-bad" : grade === "Caution" ? "is-caution" : grade === "Good" ? "is-good" : "";
    return (_jsxs("section", { className: "kld-health-report", role: "status", "aria-live": "polite", "aria-label": translate("SMART status"), children: [_jsxs("div", { className: "kld-health-hero", children: [_jsxs("div", { className: `kld-health-card ${gradeClass}`, "data-grade": grade, children: [_jsx("span", { className: "kld-health-card-title", children: translate("SMART status") }), _jsxs("strong", { className: "kld-health-grade", children: [translate(grade), endurance !== null ? _jsxs("span", { className: "kld-num", children: [" ", endurance, "%"] }) : null] }), endurance !== null ? (_jsxs(_Fragment, { children: [_jsx("span", { children: translate("Estimated endurance remaining") }), _jsx("span", { className: "kld-health-bar", "aria-hidden": "true", children: _jsx("span", { style: { width: `${endurance}%` } }) })] })) : null, _jsx("span", { className: "kld-health-line", children: line })] }), _jsxs("div", { className: `kld-health-card${hotCard ? " is-caution" : ""}`, children: [_jsx("span", { className: "kld-health-card-title", children: translate("Temperature") }), _jsx("strong", { children: temperature })] })] }), row ? (_jsxs("dl", { className: "kld-health-grid", children: [_jsx(Fact, { label: "Model", value: infoText("model") ?? displayPath(row.name) }), _jsx(Fact, { label: "Capacity", value: formatBytes(row.total) }), _jsx(Fact, { label: "Firmware", value: infoText("firmware") ?? DASH }), _jsx(Fact, { label: "Serial number", value: infoText("serialNumber") ?? DASH }), _jsx(Fact, { label: "Interface", value: bus }), _jsx(Fact, { label: "Media type", value: typeof row.mediaType === "string" && row.mediaType !== "" ? row.mediaType : DASH }), _jsx(Fact, { label: "Standard", value: protocol?.standard ?? DASH }), _jsx(Fact, { label: "Transfer mode", value: transfer }), _jsx(Fact, { label: "Drive letters", value: letters === "" ? DASH : letters }), _jsx(Fact, { label: "Partition type", value: typeof row.partitionType === "string" && row.partitionType !== "" ? row.partitionType : DASH }), _jsx(Fact, { label: "Logical sector size", value: bytesOf("logicalSectorSize") }), _jsx(Fact, { label: "Physical sector size", value: bytesOf("physicalSectorSize") }), _jsx(Fact, { label: "Rotation rate", value: rpm === null ? DASH : `${rpm} RPM` }), _jsx(Fact, { label: "Write cache", value: cache === null ? DASH : translate(cache) }), _jsx(Fact, { label: "Features", value: features.length ? features.join(", ") : DASH }), _jsx(Fact, { label: "Linux health", value: healthText })] })) : null, _jsxs("dl", { className: "kld-health-grid", children: [_jsx(Fact, { label: "Power-on hours", value: hours }), _jsx(Fact, { label: "Power cycles", value: cycles }), hddOn ? (_jsxs(_Fragment, { children: [_jsx(Fact, { label: "Reallocated sectors (raw)", value: formatCounter(hddKeys?.reallocated), warn: above(hddKeys?.reallocated) }), _jsx(Fact, { label: "Pending sectors (raw)", value: formatCounter(hddKeys?.pending), warn: above(hddKeys?.pending) }), _jsx(Fact, { label: "Uncorrectable sectors (raw)", value: formatCounter(hddKeys?.uncorrectable), warn: above(hddKeys?.uncorrectable) }), _jsx(Fact, { label: "Interface CRC errors (raw)", value: formatCounter(hddKeys?.crc), warn: above(hddKeys?.crc) })] })) : (_jsxs(_Fragment, { children: [_jsx(Fact, { label: "Host reads", value: report?.nvme ? formatDataUnits(report.nvme.data_units_read) : DASH }), _jsx(Fact, { label: "Host writes", value: report?.nvme ? formatDataUnits(report.nvme.data_units_written) : DASH })] }))] }), report && report.warnings.length > 0 ? (_jsx("ul", { className: "kld-health-warnings", "aria-label": translate("Warnings"), children: report.warnings.map((w) => (_jsx("li", { children: translate(warningTexts[w]) }, w))) })) : null, report?.nvme ? _jsx(NvmeTable, { report: report, temperature: temperature }) : null, report && ata ? (_jsx(Table, { caption: _jsxs(_Fragment, { children: [translate("ATA SMART attributes"), " (", ata.attributes.length, ")", " ", _jsxs("small", { children: [translate("SMART revision"), ": ", ata.revision] })] }), heads: ["ID", "Attribute", "Current", "Worst", "Threshold", "Raw (hex)"], children: ata.attributes.map((a) => {
                    const failed = attributeFailed(report, a);
                    const threshold = thresholdOf(report, a.id);
                    return (_jsxs("tr", { "data-failed": failed ? "" : undefined, children: [_jsx("td", { className: "kld-num", children: hex(a.id, 2) }), _jsx("td", { children: translate(attributeName(a.id, hddOn, profile)) }), _jsx("td", { className: `kld-num${failed ? " is-warning" : ""}`, children: a.current }), _jsx("td", { className: "kld-num", children: a.worst }), _jsx("td", { className: "kld-num", children: threshold === null ? DASH : threshold }), _jsx("td", { className: "kld-num", title: `${translate("Raw value")}: ${a.raw} · ${translate("Flags")}: 0x${hex(a.flags, 4)}`, children: hex(BigInt(a.raw), 12) })] }, a.id));
                }) })) : null, windows && counters ? (_jsxs("dl", { className: "kld-health-grid", "aria-label": translate("Linux reliability counters"), children: [_jsx(Fact, { label: "Temperature", value: counters.temperature === null ? DASH : `${counters.temperature} °C` }), _jsx(Fact, { label: "Maximum temperature", value: counters.temperature_max === null ? DASH : `${counters.temperature_max} °C` }), _jsx(Fact, { label: "Estimated endurance used", value: hddOn || counters.wear === null ? DASH : `${counters.wear}%` }), _jsx(Fact, { label: "Power-on hours", value: formatCounter(counters.power_on_hours) }), _jsx(Fact, { label: "Start/stop count", value: formatCounter(counters.start_stop_cycles) }), _jsx(Fact, { label: "Read errors", value: formatCounter(counters.read_errors) }), _jsx(Fact, { label: "Uncorrectable read errors", value: formatCounter(counters.read_uncorrected) }), _jsx(Fact, { label: "Write errors", value: formatCounter(counters.write_errors) }), _jsx(Fact, { label: "Uncorrectable write errors", value: formatCounter(counters.write_uncorrected) })] })) : null, report ? (_jsxs("p", { className: "kld-health-footer", children: [report.os_error !== null ? (_jsxs("span", { children: [translate("Linux error code"), ": ", report.os_error] })) : null, observedAt !== null ? _jsx("span", { children: formatDateTime(new Date(Number(observedAt)).toISOString()) }) : null] })) : null] }));
}
function Table({ caption, heads, children }) {
    return (_jsxs("table", { className: "kld-health-table", children: [_jsx("caption", { children: caption }), _jsx("thead", { children: _jsx("tr", { children: heads.map((h) => (_jsx("th", { scope: "col", children: translate(h) }, h))) }) }), _jsx("tbody", { children: children })] }));
}
function NvmeTable({ report, temperature }) {
    const n = report.nvme;
    const percent = (v) => (v === null ? DASH : `${v}%`);
    const rows = [
        ["Critical warning mask", `0x${hex(n.critical_warning, 2)}`, n.critical_warning !== 0],
        ["Temperature", temperature, false],
        [
            "Available spare",
            percent(n.available_spare_percent),
            n.available_spare_percent !== null && n.spare_threshold_percent !== null && n.available_spare_percent < n.spare_threshold_percent,
        ],
        ["Spare threshold", percent(n.spare_threshold_percent), false],
        ["Estimated endurance used", n.percentage_used === 255 ? translate("255% (saturated)") : `${n.percentage_used}%`, n.percentage_used >= 100],
        ["Data units read (reported)", formatCounter(n.data_units_read), false],
        ["Data units written (reported)", formatCounter(n.data_units_written), false],
        ["Host read commands", formatCounter(n.host_read_commands), false],
        ["Host write commands", formatCounter(n.host_write_commands), false],
        ["Controller busy minutes", formatCounter(n.controller_busy_minutes), false],
        ["Power cycles", formatCounter(n.power_cycles), false],
        ["Power-on hours", formatCounter(n.power_on_hours), false],
        ["Unsafe shutdowns", formatCounter(n.unsafe_shutdowns), false],
        ["Media integrity errors (historical)", formatCounter(n.media_errors), BigInt(n.media_errors) > 0n],
        ["Error log entries", formatCounter(n.error_log_entries), false],
    ];
    return (_jsx(Table, { caption: translate("NVMe SMART / health log"), heads: ["ID", "Attribute", "Value"], children: rows.map(([label, value, warn], i) => (_jsxs("tr", { children: [_jsx("td", { className: "kld-num", children: hex(i + 1, 2) }), _jsx("td", { children: translate(label) }), _jsx("td", { className: `kld-num${warn ? " is-warning" : ""}`, children: value })] }, label))) }));
}
