// What the storage health dialog believes of the program's replies: every
// claim of a context or a report is derived again here from the raw values,
// and a reply that disagrees is refused whole. Plain functions over BigInt,
// no rendering.
import { isObject } from "../../decode";
export const INVALID_HEALTH = "Invalid storage health evidence";
export class HealthEvidenceError extends Error {
    constructor() {
        super(INVALID_HEALTH);
    }
}
function refuse() {
    throw new HealthEvidenceError();
}
function must(ok) {
    if (!ok)
        refuse();
}
export const U48_MAX = (1n << 48n) - 1n;
export const U64_MAX = (1n << 64n) - 1n;
export const U128_MAX = (1n << 128n) - 1n;
const TIME_MAX = 8640000000000000n;
/** A decimal text without leading zeros whose value is at most `max`. */
export function isUint(v, max) {
    return typeof v === "string" && /^(0|[1-9][0-9]{0,38})$/.test(v) && BigInt(v) <= max;
}
const isU64 = (v) => isUint(v, U64_MAX);
const isTime = (v) => v === null || isUint(v, TIME_MAX);
const isInt = (v, lo, hi) => typeof v === "number" && Number.isInteger(v) && v >= lo && v <= hi;
const isFlag = (v) => v === null || typeof v === "boolean";
const nullOr = (v, test) => v === null || test(v);
const absentOrNull = (v) => v === undefined || v === null;
const among = (values, v) => typeof v === "string" && values.includes(v);
export function isPhysicalRow(row) {
    return !row.image && row.id.startsWith("physical-");
}
const VOLUME_ID = /^volume-[A-Za-z0-9._!-]{1,119}$/;
const PHYSICAL_ID = /^physical-[A-Za-z0-9-]{1,119}$/;
/** Read-error risk of scan evidence. */
export function readErrorRisk(e) {
    if (e.status !== "Observed")
        return "Unknown";
    const errors = e.read_errors === null ? null : BigInt(e.read_errors);
    const unreadable = e.unreadable_bytes === null ? null : BigInt(e.unreadable_bytes);
    if ((errors !== null && errors > 0n) || (unreadable !== null && unreadable > 0n))
        return "ReadErrorsObserved";
    if (e.read_requests !== null && BigInt(e.read_requests) > 0n && e.read_errors === "0" && e.unreadable_bytes === "0")
        return "NoReadErrorsObserved";
    return "Unknown";
}
/** Check A: a context against the row it was asked for, and the session when one is given. */
export function checkContext(value, row, session) {
    must(isObject(value));
    const c = value;
    must(c.schema === 1 && c.source_id === row.id && isU64(c.inventory_revision) && isU64(c.session));
    if (session !== undefined)
        must(c.session === session);
    if (row.healthRevision === undefined)
        must(row.image === true);
    else
        must(c.inventory_revision === row.healthRevision);
    must(c.physical_disk === isPhysicalRow(row));
    must(typeof c.registration_available === "boolean" && typeof c.live_enabled === "boolean" && typeof c.query_allowed === "boolean");
    must(!c.registration_available || c.physical_disk === true);
    must(c.query_allowed === (c.registration_available && c.live_enabled));
    must(c.registration_available ? isInt(c.disk_number, 0, 4_294_967_294) : c.disk_number === null);
    const mapped = c.mapped_disk_source_id;
    if (mapped !== null) {
        must(!row.image && !isPhysicalRow(row) && VOLUME_ID.test(row.id));
        must(typeof mapped === "string" && PHYSICAL_ID.test(mapped));
    }
    must(isObject(c.risk));
    const r = c.risk;
    must(among(["Observed", "Unavailable", "Stale"], r.status) && isTime(r.observed_at_ms));
    if (r.status === "Observed") {
        must(isInt(r.age_ms, 0, 299_999) && isU64(r.read_requests) && isU64(r.read_errors) && nullOr(r.unreadable_bytes, isU64));
    }
    else {
        must(r.age_ms === null && r.observed_at_ms === null && r.read_requests === null && r.read_errors === null && r.unreadable_bytes === null);
    }
    must(r.risk === readErrorRisk(r));
    return c;
}
// ---------------------------------------------------------------- report
export const busKinds = ["Ata", "Sata", "Nvme", "Usb", "Raid", "Scsi", "Sas", "Virtual", "Other", "Unknown"];
export const availabilities = ["Observed", "Partial", "Unsupported", "Unavailable", "AccessDenied", "Malformed", "DeviceChanged", "Cancelled", "TimedOut"];
export const healthWarnings = [
    "SpareBelowThreshold",
    "TemperatureThreshold",
    "ReliabilityDegraded",
    "MediaReadOnly",
    "VolatileBackupFailed",
    "UnrecognizedCriticalWarning",
    "EnduranceEstimateConsumed",
    "HistoricalMediaErrors",
    "FailurePredicted",
];
export const healthLimitations = [
    "TemperatureUnavailable",
    "SpareUnavailable",
    "SpareThresholdUnavailable",
    "UnrecognizedCriticalBits",
    "CounterMaximumReported",
    "DriverReportedOnly",
    "VendorSpecificAttributesNotDecoded",
    "AtaAttributeMeaningsVendorSpecific",
    "AtaThresholdsUnavailable",
];
export const nvmeCounters = [
    "data_units_read",
    "data_units_written",
    "host_read_commands",
    "host_write_commands",
    "controller_busy_minutes",
    "power_cycles",
    "power_on_hours",
    "unsafe_shutdowns",
    "media_errors",
    "error_log_entries",
];
export const windowsCountFields = ["power_on_hours", "start_stop_cycles", "read_errors", "read_uncorrected", "write_errors", "write_uncorrected"];
function checkAta(value) {
    must(isObject(value));
    const a = value;
    must(isInt(a.revision, 1, 65_534) && Array.isArray(a.attributes));
    const attributes = a.attributes;
    must(attributes.length >= 1 && attributes.length <= 30);
    let last = 0;
    for (const item of attributes) {
        must(isObject(item));
        const t = item;
        must(isInt(t.id, 1, 254) && t.id > last);
        last = t.id;
        must(isInt(t.flags, 0, 65_535) && isInt(t.current, 0, 255) && isInt(t.worst, 0, 255) && isUint(t.raw, U48_MAX));
    }
}
/** The ATA data of a report: the system's copy when present, else the device's own. */
export function ataOf(report) {
    return report.windows?.ata ?? report.ata ?? null;
}
export function thresholdOf(report, id) {
    return report.windows?.thresholds.find((t) => t.id === id)?.value ?? null;
}
export function attributeFailed(report, a) {
    const threshold = thresholdOf(report, a.id);
    return threshold !== null && threshold > 0 && a.current <= threshold;
}
function expectedMethod(bus, method) {
    if (bus === "Nvme" || (bus === "Usb" && method === "NvmeHealthLog"))
        return "NvmeHealthLog";
    if (["Ata", "Sata", "Usb", "Scsi", "Sas", "Raid"].includes(bus))
        return "OsFailurePrediction";
    return null;
}
const STANDARD = /^(NVMe \d{1,3}\.\d{1,3}\.\d{1,3}|ACS-[2-5]|ATA8-ACS|ATA\/ATAPI-[4-7])$/;
/** The report check, against the disk number of the context that was sent. */
export function checkReport(value, diskNumber) {
    must(isObject(value));
    const r = value;
    must(r.schema === 1 && r.disk_number === diskNumber && among(busKinds, r.bus) && among(availabilities, r.availability));
    must(isInt(r.completed_queries, 0, 6) && nullOr(r.os_error, (v) => isInt(v, 0, 4_294_967_295)));
    must(among(["WarningReported", "NoWarningReported", "Unknown"], r.assessment));
    must(isFlag(r.predicted_failure));
    const bus = r.bus;
    const availability = r.availability;
    if (r.ata !== null)
        checkAta(r.ata);
    const windows = r.windows;
    if (!absentOrNull(windows)) {
        must(isObject(windows));
        const w = windows;
        must(among(["Observed", "Partial", "Unsupported", "Unavailable", "AccessDenied"], availability) && bus !== "Virtual");
        must(nullOr(w.status, (v) => among(["Healthy", "Warning", "Unhealthy"], v)) && isFlag(w.predicted_failure));
        must(isObject(w.counters));
        const c = w.counters;
        must(nullOr(c.temperature, (v) => isInt(v, 1, 254)) && nullOr(c.temperature_max, (v) => isInt(v, 1, 254)) && nullOr(c.wear, (v) => isInt(v, 0, 254)));
        for (const key of windowsCountFields)
            must(nullOr(c[key], (v) => isU64(v) && v !== U64_MAX.toString()));
        if (w.ata !== null) {
            must(["Ata", "Sata", "Usb", "Other", "Unknown"].includes(bus));
            checkAta(w.ata);
        }
        const ata = (w.ata ?? r.ata);
        must(Array.isArray(w.thresholds) && w.thresholds.length <= 30);
        let last = 0;
        for (const item of w.thresholds) {
            must(isObject(item));
            const t = item;
            must(isInt(t.id, 1, 254) && t.id > last && isInt(t.value, 0, 253));
            last = t.id;
            must(ata !== null && ata.attributes.some((a) => a.id === t.id));
        }
    }
    for (const [list, known] of [
        [r.warnings, healthWarnings],
        [r.limitations, healthLimitations],
    ]) {
        must(Array.isArray(list) && list.length <= 9 && list.every((v) => among(known, v)));
    }
    const method = expectedMethod(bus, r.method);
    must(r.method === null || r.method === method);
    const warnings = r.warnings;
    const limitations = r.limitations;
    if (availability !== "Observed" && availability !== "Partial") {
        must(r.nvme === null && r.ata === null && r.predicted_failure === null && absentOrNull(r.protocol));
        must(r.assessment === "Unknown" && warnings.length === 0 && limitations.length === 0);
        return r;
    }
    must(method !== null && r.method === method && (r.completed_queries === 5 || r.completed_queries === 6) && r.os_error === null);
    const protocol = r.protocol;
    if (!absentOrNull(protocol)) {
        must(isObject(protocol) && r.completed_queries === 6);
        const p = protocol;
        must(nullOr(p.standard, (v) => typeof v === "string" && STANDARD.test(v)));
        for (const key of ["trim_supported", "ncq_supported", "smart_supported", "write_cache_supported"])
            must(isFlag(p[key]));
        must(nullOr(p.sata_current, (v) => isInt(v, 1, 3)) && nullOr(p.sata_max, (v) => isInt(v, 1, 3)) && nullOr(p.rotation_rpm, (v) => isInt(v, 1025, 65_534)));
        const nvmeStandard = typeof p.standard === "string" && p.standard.startsWith("NVMe ");
        if (method === "NvmeHealthLog") {
            must(p.sata_current === null && p.sata_max === null && p.ncq_supported === null && p.rotation_rpm === null);
            must(p.standard === null || nvmeStandard);
        }
        else {
            must(!nvmeStandard);
        }
    }
    const expectWarnings = [];
    const expectLimits = [];
    if (method === "NvmeHealthLog") {
        must(isObject(r.nvme) && r.ata === null && r.predicted_failure === null);
        const n = r.nvme;
        must(isInt(n.critical_warning, 0, 255) && isInt(n.percentage_used, 0, 255) && nullOr(n.temperature_kelvin, (v) => isInt(v, 1, 65_534)));
        must(nullOr(n.available_spare_percent, (v) => isInt(v, 0, 100)) && nullOr(n.spare_threshold_percent, (v) => isInt(v, 0, 100)));
        for (const key of nvmeCounters)
            must(isUint(n[key], U128_MAX));
        if (n.temperature_kelvin === null)
            expectLimits.push("TemperatureUnavailable");
        if (n.available_spare_percent === null)
            expectLimits.push("SpareUnavailable");
        if (n.spare_threshold_percent === null)
            expectLimits.push("SpareThresholdUnavailable");
        const mask = n.critical_warning;
        const bits = ["SpareBelowThreshold", "TemperatureThreshold", "ReliabilityDegraded", "MediaReadOnly", "VolatileBackupFailed"];
        bits.forEach((w, bit) => {
            if (mask & (1 << bit))
                expectWarnings.push(w);
        });
        if (mask & 0xe0) {
            expectWarnings.push("UnrecognizedCriticalWarning");
            expectLimits.push("UnrecognizedCriticalBits");
        }
        const spare = n.available_spare_percent;
        const threshold = n.spare_threshold_percent;
        if (spare !== null && threshold !== null && spare < threshold && !expectWarnings.includes("SpareBelowThreshold"))
            expectWarnings.push("SpareBelowThreshold");
        if (n.percentage_used >= 100)
            expectWarnings.push("EnduranceEstimateConsumed");
        if (BigInt(n.media_errors) > 0n)
            expectWarnings.push("HistoricalMediaErrors");
        if (nvmeCounters.some((key) => n[key] === U128_MAX.toString()))
            expectLimits.push("CounterMaximumReported");
        must(availability === (expectLimits.length > 0 ? "Partial" : "Observed"));
    }
    else {
        must(availability === "Observed" && r.nvme === null && typeof r.predicted_failure === "boolean");
        expectLimits.push("DriverReportedOnly");
        if (r.ata === null) {
            expectLimits.push("VendorSpecificAttributesNotDecoded");
        }
        else {
            must(bus === "Ata" || bus === "Sata" || (bus === "Usb" && !absentOrNull(protocol)));
            expectLimits.push("AtaAttributeMeaningsVendorSpecific", "AtaThresholdsUnavailable");
        }
        if (r.predicted_failure === true)
            expectWarnings.push("FailurePredicted");
    }
    const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
    must(same(warnings, expectWarnings) && same(limitations, expectLimits));
    const assessment = expectWarnings.length > 0 ? "WarningReported" : availability === "Observed" ? "NoWarningReported" : "Unknown";
    must(r.assessment === assessment);
    return r;
}
/** Warning signs of the system's own health data. */
export function hasWarningSign(report) {
    const w = report?.windows;
    if (!report || !w)
        return false;
    const c = w.counters;
    if (w.status === "Warning" || w.status === "Unhealthy" || w.predicted_failure === true)
        return true;
    if ((ataOf(report)?.attributes ?? []).some((a) => attributeFailed(report, a)))
        return true;
    if (c.wear !== null && c.wear >= 100)
        return true;
    if ((c.read_uncorrected !== null && BigInt(c.read_uncorrected) > 0n) || (c.write_uncorrected !== null && BigInt(c.write_uncorrected) > 0n))
        return true;
    return c.temperature !== null && c.temperature_max !== null && c.temperature >= c.temperature_max;
}
export function healthCaution(risk, report) {
    if (risk === "ReadErrorsObserved" || report?.assessment === "WarningReported" || hasWarningSign(report))
        return "MinimizeReadsConsiderImaging";
    if (risk === "Unknown" || !report || report.availability !== "Observed" || report.assessment !== "NoWarningReported")
        return "HealthEvidenceIncomplete";
    return "NoSafetyGuarantee";
}
/** Check C: a read's reply against the context that was sent, the chosen row and the request id. */
export function checkReply(value, sent, row, request) {
    must(isObject(value));
    const r = value;
    must(r.request === request && isTime(r.observed_at_ms) && sent.query_allowed && sent.disk_number !== null);
    const context = checkContext(r.context, row, sent.session);
    must(context.inventory_revision === sent.inventory_revision &&
        context.query_allowed === sent.query_allowed &&
        context.disk_number === sent.disk_number &&
        context.mapped_disk_source_id === sent.mapped_disk_source_id);
    const report = checkReport(r.report, sent.disk_number);
    must(r.caution === healthCaution(readErrorRisk(context.risk), report));
    return r;
}
const profilePatterns = [
    ["Samsung", /^(?:SAMSUNG SSD (?:470|830|840|850|860|870)|SAMSUNG SSD 845DC|SAMSUNG MZ7[A-Z0-9]*)/],
    ["Micron", /^(?:CT\d+(?:MX200|MX300|MX500|BX100|BX200)|MICRON (?:M500|M550|M600|1100|1300))/],
    ["Kingston", /^KINGSTON (?:SEDC500[RM]|SEDC600M|SEDC450R|SEDC400)/],
    ["Intel", /^(?:INTEL SSDSC2(?:KB|KG|KW)|SOLIDIGM SSD D3-S(?:4510|4610|4520|4620))/],
];
function deviceInfo(row) {
    const info = row?.deviceInfo;
    return isObject(info) ? info : {};
}
export function modelText(row) {
    const model = deviceInfo(row).model;
    return typeof model === "string" && model !== "" ? model : (row?.name ?? null);
}
const upperMedia = (row) => (typeof row?.mediaType === "string" ? row.mediaType.toUpperCase() : "");
export function isHddRow(row) {
    return upperMedia(row) === "HDD";
}
export function vendorProfile(row, report) {
    if (upperMedia(row) !== "SSD" && !report?.nvme)
        return "Unknown";
    const model = (modelText(row) ?? "").toUpperCase().trim();
    return profilePatterns.find(([, pattern]) => pattern.test(model))?.[0] ?? "Unknown";
}
const attribute = (ata, id) => ata?.attributes.find((a) => a.id === id) ?? null;
const UINT32_CAP = 4294967295n;
/** A raw text below 4,294,967,295, else nothing. */
function smallRaw(a) {
    return a !== null && /^\d+$/.test(a.raw) && BigInt(a.raw) < UINT32_CAP ? a.raw : null;
}
function lowByte(a) {
    if (a === null || !isUint(a.raw, U48_MAX) || a.raw === U48_MAX.toString())
        return null;
    const byte = Number(BigInt(a.raw) & 0xffn);
    return byte >= 1 && byte <= 100 ? byte : null;
}
export function vendorValues(row, report) {
    const profile = vendorProfile(row, report);
    const ata = ataOf(report);
    let remaining = null;
    if (profile !== "Unknown" && ata) {
        if (profile === "Micron") {
            const a = attribute(ata, 202);
            if (a && a.current <= 100 && BigInt(a.raw) <= 255n && a.current === Math.max(0, 100 - Number(a.raw)))
                remaining = a.current;
        }
        else if (profile === "Intel" || profile === "Kingston") {
            const a = attribute(ata, profile === "Intel" ? 233 : 231);
            if (a && a.current >= 1 && a.current <= 100)
                remaining = a.current;
        }
    }
    const wear = report.windows?.counters.wear ?? null;
    if (remaining === null && wear !== null)
        remaining = Math.max(0, 100 - wear);
    const known = profile !== "Unknown";
    return {
        remaining,
        hours: known ? smallRaw(attribute(ata, 9)) : null,
        cycles: known ? smallRaw(attribute(ata, 12)) : null,
        temperature: known ? lowByte(attribute(ata, 194)) : null,
    };
}
export function hddMode(hdd, report) {
    return hdd && !report?.nvme;
}
export function hddValues(report) {
    const ata = ataOf(report);
    return {
        temperature: lowByte(attribute(ata, 194)) ?? lowByte(attribute(ata, 190)),
        hours: smallRaw(attribute(ata, 9)),
        cycles: smallRaw(attribute(ata, 12)),
        reallocated: smallRaw(attribute(ata, 5)),
        pending: smallRaw(attribute(ata, 197)),
        uncorrectable: smallRaw(attribute(ata, 198)),
        crc: smallRaw(attribute(ata, 199)),
    };
}
/** The grade of a report with the remaining endurance it shows beside it. */
export function gradeOf(report, hdd, row) {
    const windows = report?.windows ?? null;
    if (!report || (report.availability !== "Observed" && report.availability !== "Partial" && !windows))
        return { grade: "Unknown", endurance: null };
    const endurance = report.nvme ? Math.max(0, 100 - report.nvme.percentage_used) : vendorValues(row, report).remaining;
    const own = report.predicted_failure;
    const system = windows?.predicted_failure ?? null;
    const status = windows?.status ?? null;
    const failed = (ataOf(report)?.attributes ?? []).some((a) => attributeFailed(report, a));
    if (own === true || system === true || status === "Unhealthy" || report.warnings.includes("ReliabilityDegraded") || report.warnings.includes("MediaReadOnly") || failed)
        return { grade: "Bad", endurance };
    if (report.warnings.length > 0 || hasWarningSign(report) || endurance === 0)
        return { grade: "Caution", endurance };
    if (report.nvme)
        return { grade: report.assessment === "NoWarningReported" && report.availability === "Observed" ? "Good" : "Unknown", endurance };
    const predictedFalse = own === false || system === false;
    if (hddMode(hdd, report) && ataOf(report)) {
        const v = hddValues(report);
        const above = (t) => t !== null && BigInt(t) > 0n;
        if (above(v.reallocated) || above(v.pending) || above(v.uncorrectable) || above(v.crc))
            return { grade: "Caution", endurance: null };
        if (v.reallocated === "0" && v.pending === "0" && v.uncorrectable === "0" && predictedFalse)
            return { grade: "Good", endurance: null };
    }
    if (endurance !== null && (predictedFalse || status === "Healthy"))
        return { grade: "Good", endurance };
    if (status === "Healthy" && predictedFalse)
        return { grade: "Good", endurance };
    return { grade: "Unknown", endurance };
}
const hddNames = {
    1: "Read error rate",
    3: "Spin-up time",
    4: "Start/stop count",
    5: "Reallocated sectors",
    7: "Seek error rate",
    9: "Power-on hours",
    10: "Spin retry count",
    12: "Power cycles",
    184: "End-to-end errors",
    187: "Reported uncorrectables",
    188: "Command timeouts",
    190: "Airflow temperature",
    192: "Power-off retract count",
    193: "Load/unload cycles",
    194: "Temperature",
    196: "Reallocation events",
    197: "Pending sectors",
    198: "Uncorrectable sectors",
    199: "Interface CRC errors",
};
const ssdNames = { 9: "Power-on hours", 12: "Power cycles", 187: "Reported uncorrectables", 194: "Temperature", 199: "Interface CRC errors" };
const profileNames = {
    Samsung: {
        5: "Reallocated sectors",
        177: "Wear leveling count",
        179: "Used reserved blocks",
        180: "Available reserved blocks",
        181: "Program failures",
        182: "Erase failures",
        183: "Runtime bad blocks",
        184: "End-to-end errors",
        187: "Reported uncorrectables",
        190: "Airflow temperature",
        195: "ECC errors",
        235: "Unsafe shutdowns",
        241: "Host write LBAs",
        242: "Host read LBAs",
    },
    Micron: {
        5: "Retired NAND blocks",
        171: "Program failures",
        172: "Erase failures",
        173: "Wear leveling count",
        174: "Unsafe shutdowns",
        180: "Available reserved blocks",
        183: "SATA downshifts",
        184: "ECC errors",
        196: "Reallocation events",
        197: "Pending sectors",
        198: "Uncorrectable sectors",
        202: "Estimated endurance remaining",
        246: "Host write sectors",
        247: "Host program pages",
        248: "NAND program pages",
    },
    Kingston: { 231: "Estimated endurance remaining" },
    Intel: {
        170: "Available reserved blocks",
        171: "Program failures",
        172: "Erase failures",
        174: "Unsafe shutdowns",
        183: "SATA downshifts",
        184: "End-to-end errors",
        190: "Temperature",
        232: "Available reserved blocks",
        233: "Estimated endurance remaining",
    },
};
/** The English name of an ATA attribute (a translation key). */
export function attributeName(id, hddModeOn, profile) {
    if (hddModeOn)
        return hddNames[id] ?? "Vendor attribute";
    if (profile === "Unknown")
        return "Vendor attribute";
    return profileNames[profile][id] ?? ssdNames[id] ?? "Vendor attribute";
}
const byteUnits = ["B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];
/** NVMe data units as bytes: "≈ 1 GB" for 2000 units; "—" for 0 and the saturated count. */
export function formatDataUnits(count) {
    if (!isUint(count, U128_MAX) || count === "0" || count === U128_MAX.toString())
        return "—";
    const bytes = BigInt(count) * 512000n;
    let unit = 0;
    let divisor = 1n;
    while (bytes / divisor >= 1000n && unit < byteUnits.length - 1) {
        divisor *= 1000n;
        unit += 1;
    }
    const tenths = (bytes * 20n + divisor) / (2n * divisor);
    const whole = tenths / 10n;
    const digit = tenths % 10n;
    return `≈ ${whole}${digit === 0n ? "" : `.${digit}`} ${byteUnits[unit]}`;
}
