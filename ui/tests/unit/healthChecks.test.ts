import { describe, expect, it } from "vitest";
import {
  attributeName,
  checkContext,
  checkReply,
  checkReport,
  formatDataUnits,
  gradeOf,
  healthCaution,
  vendorProfile,
  vendorValues,
  type DriveHealthReport,
} from "../../src/dialogs/health/checks";
import type { Source } from "../../src/records";

type Json = Record<string, unknown>;
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
/** A copy of `base` with the dotted path set (undefined deletes the key). */
function edit(base: Json, path: string, value: unknown): Json {
  const copy = clone(base);
  const keys = path.split(".");
  let at: Json = copy;
  for (const k of keys.slice(0, -1)) at = at[k] as Json;
  const last = keys[keys.length - 1];
  if (value === undefined) delete at[last];
  else at[last] = value;
  return copy;
}

const disk: Source = { id: "physical-1", name: "Disk 1", filesystem: "", total: "500107862016", free: null, kind: "disk", image: false, healthRevision: "7" };
const volume: Source = { id: "volume-sda1", name: "/dev/sda1", filesystem: "ext4", total: "1000", free: null, kind: "volume", image: false, healthRevision: "7" };
const image: Source = { id: "image-3", name: "disk.img", filesystem: "", total: "1000", free: null, kind: "image", image: true };

const observed = { status: "Observed", risk: "NoReadErrorsObserved", observed_at_ms: "1767000000000", age_ms: 1000, read_requests: "12", read_errors: "0", unreadable_bytes: "0" };
const none = { status: "Unavailable", risk: "Unknown", observed_at_ms: null, age_ms: null, read_requests: null, read_errors: null, unreadable_bytes: null };
const context: Json = {
  schema: 1,
  source_id: "physical-1",
  inventory_revision: "7",
  session: "3",
  physical_disk: true,
  registration_available: true,
  live_enabled: true,
  query_allowed: true,
  disk_number: 1,
  mapped_disk_source_id: null,
  risk: observed,
};

describe("check A", () => {
  it("accepts the valid context with and without the session", () => {
    expect(checkContext(context, disk, "3").disk_number).toBe(1);
    expect(() => checkContext(context, disk)).not.toThrow();
  });
  it.each<[string, string, unknown]>([
    ["schema 2", "schema", 2],
    ["another source", "source_id", "physical-2"],
    ["revision of another listing", "inventory_revision", "8"],
    ["revision with a leading zero", "inventory_revision", "07"],
    ["session above 2^64-1", "session", "18446744073709551616"],
    ["not a physical disk", "physical_disk", false],
    ["query allowed without live reads", "live_enabled", false],
    ["disk number missing", "disk_number", null],
    ["disk number 4294967295", "disk_number", 4294967295],
    ["mapped disk on a physical row", "mapped_disk_source_id", "physical-2"],
    ["age 300000", "risk.age_ms", 300000],
    ["age missing while observed", "risk.age_ms", null],
    ["observed time past the calendar", "risk.observed_at_ms", "8640000000000001"],
    ["risk not derived", "risk.risk", "Unknown"],
    ["unknown status", "risk.status", "Fresh"],
    ["read errors as a number", "risk.read_errors", 0],
  ])("refuses %s", (_name, path, value) => {
    expect(() => checkContext(edit(context, path, value), disk, "3")).toThrow("Invalid storage health evidence");
  });
  it("refuses another session when one is given", () => {
    expect(() => checkContext(context, disk, "4")).toThrow("Invalid storage health evidence");
  });
  it("accepts age 299999 and derives the risk", () => {
    expect(checkContext(edit(context, "risk.age_ms", 299999), disk).risk.age_ms).toBe(299999);
    const errors = edit(edit(context, "risk.read_errors", "1"), "risk.risk", "ReadErrorsObserved");
    expect(checkContext(errors, disk).risk.risk).toBe("ReadErrorsObserved");
  });
  it("takes evidence that is not observed only with every number missing", () => {
    expect(() => checkContext(edit(context, "risk", none), disk)).not.toThrow();
    expect(() => checkContext(edit(context, "risk", { ...none, read_requests: "0" }), disk)).toThrow();
  });

  const volumeContext = {
    ...context,
    source_id: "volume-sda1",
    physical_disk: false,
    registration_available: false,
    query_allowed: false,
    disk_number: null,
    mapped_disk_source_id: "physical-1",
  };
  it.each<[string, Source, string, boolean]>([
    ["a kernel volume name", volume, "physical-1", true],
    ["a volume with a slash written !", { ...volume, id: "volume-mapper!root" }, "physical-1", true],
    ["a volume name with a space", { ...volume, id: "volume-sd a1" }, "physical-1", false],
    ["a mapped id that is no disk", volume, "volume-sda", false],
    ["a mapped id with a slash", volume, "physical-1/2", false],
  ])("volume mapping: %s", (_name, row, mapped, ok) => {
    const value = { ...volumeContext, source_id: row.id, mapped_disk_source_id: mapped };
    if (ok) expect(checkContext(value, row).mapped_disk_source_id).toBe(mapped);
    else expect(() => checkContext(value, row)).toThrow();
  });
  it("takes a row without a listing revision only for an image", () => {
    const imageContext = { ...context, source_id: "image-3", physical_disk: false, registration_available: false, query_allowed: false, disk_number: null };
    expect(() => checkContext(imageContext, image)).not.toThrow();
    const unlisted: Source = { ...disk, healthRevision: undefined };
    expect(() => checkContext(context, unlisted)).toThrow();
  });
});

const zeroCounters = {
  data_units_read: "2000",
  data_units_written: "0",
  host_read_commands: "10",
  host_write_commands: "10",
  controller_busy_minutes: "1",
  power_cycles: "5",
  power_on_hours: "100",
  unsafe_shutdowns: "0",
  media_errors: "0",
  error_log_entries: "0",
};
const nvmeReport: Json = {
  schema: 1,
  disk_number: 1,
  bus: "Nvme",
  method: "NvmeHealthLog",
  availability: "Observed",
  assessment: "NoWarningReported",
  warnings: [],
  limitations: [],
  nvme: { critical_warning: 0, temperature_kelvin: 311, available_spare_percent: 100, spare_threshold_percent: 10, percentage_used: 3, ...zeroCounters },
  ata: null,
  protocol: null,
  windows: null,
  predicted_failure: null,
  os_error: null,
  completed_queries: 5,
};
const ata = (attributes: [number, number, string][]) => ({
  revision: 16,
  attributes: attributes.map(([id, current, raw]) => ({ id, flags: 50, current, worst: current, raw })),
});
const osReport: Json = {
  schema: 1,
  disk_number: 1,
  bus: "Sata",
  method: "OsFailurePrediction",
  availability: "Observed",
  assessment: "NoWarningReported",
  warnings: [],
  limitations: ["DriverReportedOnly", "VendorSpecificAttributesNotDecoded"],
  nvme: null,
  ata: null,
  windows: null,
  predicted_failure: false,
  os_error: null,
  completed_queries: 5,
};
const withAta = {
  ...osReport,
  ata: ata([
    [5, 100, "0"],
    [9, 99, "1234"],
  ]),
  limitations: ["DriverReportedOnly", "AtaAttributeMeaningsVendorSpecific", "AtaThresholdsUnavailable"],
};
const windows = (over: Json = {}) => ({
  status: "Healthy",
  predicted_failure: false,
  counters: {
    temperature: 35,
    temperature_max: 70,
    wear: 2,
    power_on_hours: "100",
    start_stop_cycles: "5",
    read_errors: "0",
    read_uncorrected: "0",
    write_errors: "0",
    write_uncorrected: "0",
  },
  ata: null,
  thresholds: [],
  ...over,
});

describe("report check", () => {
  it.each<[string, Json]>([
    ["NVMe", nvmeReport],
    ["system prediction without ATA data", osReport],
    ["system prediction with ATA data", withAta],
    ["critical warning 0x21", { ...nvmeReport, availability: "Partial", assessment: "WarningReported", nvme: { ...(nvmeReport.nvme as Json), critical_warning: 0x21 }, warnings: ["SpareBelowThreshold", "UnrecognizedCriticalWarning"], limitations: ["UnrecognizedCriticalBits"] }],
    ["percentage used 255", { ...nvmeReport, assessment: "WarningReported", nvme: { ...(nvmeReport.nvme as Json), percentage_used: 255 }, warnings: ["EnduranceEstimateConsumed"] }],
    ["prediction true", { ...osReport, predicted_failure: true, warnings: ["FailurePredicted"], assessment: "WarningReported" }],
    ["an unsupported query", { ...osReport, availability: "Unsupported", assessment: "Unknown", predicted_failure: null, limitations: [], completed_queries: 2 }],
    ["system counters on a SATA disk", { ...withAta, windows: windows({ thresholds: [{ id: 5, value: 10 }] }) }],
    ["no temperature", { ...nvmeReport, availability: "Partial", assessment: "Unknown", nvme: { ...(nvmeReport.nvme as Json), temperature_kelvin: null }, limitations: ["TemperatureUnavailable"] }],
    ["an NVMe standard", { ...nvmeReport, completed_queries: 6, protocol: { standard: "NVMe 1.4.0", sata_current: null, sata_max: null, trim_supported: true, ncq_supported: null, smart_supported: true, write_cache_supported: true, rotation_rpm: null } }],
  ])("accepts %s", (_name, report) => {
    expect(checkReport(report, 1).schema).toBe(1);
  });

  const partial21 = { ...nvmeReport, nvme: { ...(nvmeReport.nvme as Json), critical_warning: 0x21 } };
  it.each<[string, Json]>([
    ["another disk", { ...nvmeReport, disk_number: 2 }],
    ["warning 0x21 claimed Observed", { ...partial21, assessment: "WarningReported", warnings: ["SpareBelowThreshold", "UnrecognizedCriticalWarning"], limitations: ["UnrecognizedCriticalBits"] }],
    ["warning 0x21 with warnings reordered", { ...partial21, availability: "Partial", assessment: "WarningReported", warnings: ["UnrecognizedCriticalWarning", "SpareBelowThreshold"], limitations: ["UnrecognizedCriticalBits"] }],
    ["a warning without its cause", { ...nvmeReport, warnings: ["MediaReadOnly"], assessment: "WarningReported" }],
    ["assessment without warnings", { ...nvmeReport, assessment: "WarningReported" }],
    ["no limitations for the system prediction", { ...osReport, limitations: ["DriverReportedOnly"] }],
    ["limitations of ATA data without it", { ...osReport, limitations: withAta.limitations }],
    ["prediction true without its warning", { ...osReport, predicted_failure: true, assessment: "NoWarningReported" }],
    ["wrong method for NVMe", { ...nvmeReport, method: "OsFailurePrediction" }],
    ["four queries", { ...nvmeReport, completed_queries: 4 }],
    ["an error code with data", { ...nvmeReport, os_error: 5 }],
    ["a protocol block after five queries", { ...nvmeReport, protocol: { standard: null, sata_current: null, sata_max: null, trim_supported: null, ncq_supported: null, smart_supported: null, write_cache_supported: null, rotation_rpm: null } }],
    ["an ATA standard under the NVMe log", { ...nvmeReport, completed_queries: 6, protocol: { standard: "ACS-3", sata_current: null, sata_max: null, trim_supported: null, ncq_supported: null, smart_supported: null, write_cache_supported: null, rotation_rpm: null } }],
    ["a counter over 128 bits", { ...nvmeReport, nvme: { ...(nvmeReport.nvme as Json), media_errors: "340282366920938463463374607431768211456" } }],
    ["a counter with a leading zero", { ...nvmeReport, nvme: { ...(nvmeReport.nvme as Json), power_cycles: "05" } }],
    ["an unknown bus", { ...nvmeReport, bus: "Floppy" }],
    ["an unknown warning", { ...nvmeReport, warnings: ["Melting"] }],
    ["Unsupported with a nvme block", { ...nvmeReport, availability: "Unsupported", assessment: "Unknown", completed_queries: 2 }],
    ["system data on a virtual disk", { ...osReport, bus: "Virtual", method: null, availability: "Unsupported", assessment: "Unknown", predicted_failure: null, limitations: [], windows: windows() }],
    ["system temperature 0", { ...withAta, windows: windows({ counters: { ...windows().counters, temperature: 0 } }) }],
    ["system temperature 255", { ...withAta, windows: windows({ counters: { ...windows().counters, temperature: 255 } }) }],
    ["system wear 255", { ...withAta, windows: windows({ counters: { ...windows().counters, wear: 255 } }) }],
    ["a saturated system counter", { ...withAta, windows: windows({ counters: { ...windows().counters, read_errors: "18446744073709551615" } }) }],
    ["a threshold without its attribute", { ...withAta, windows: windows({ thresholds: [{ id: 7, value: 10 }] }) }],
    ["thresholds out of order", { ...withAta, windows: windows({ thresholds: [{ id: 9, value: 1 }, { id: 5, value: 1 }] }) }],
    ["an ATA raw over 48 bits", { ...withAta, ata: ata([[5, 100, "281474976710656"]]) }],
    ["ATA ids out of order", { ...withAta, ata: ata([[9, 100, "0"], [5, 100, "0"]]) }],
    ["ATA data on a USB bridge without identity", { ...withAta, bus: "Usb" }],
  ])("refuses %s", (_name, report) => {
    expect(() => checkReport(report, 1)).toThrow("Invalid storage health evidence");
  });

  it("adds the saturation limitation for a counter at 2^128-1", () => {
    const saturated = { ...nvmeReport, nvme: { ...(nvmeReport.nvme as Json), host_read_commands: "340282366920938463463374607431768211455" } };
    expect(() => checkReport(saturated, 1)).toThrow();
    expect(() => checkReport({ ...saturated, availability: "Partial", assessment: "Unknown", limitations: ["CounterMaximumReported"] }, 1)).not.toThrow();
  });
});

describe("check C", () => {
  const reply = { request: "r-1", observed_at_ms: "1767000000000", context, report: nvmeReport, caution: "NoSafetyGuarantee" };
  const sent = checkContext(context, disk, "3");
  it("accepts a reply whose caution follows", () => {
    expect(checkReply(reply, sent, disk, "r-1").caution).toBe("NoSafetyGuarantee");
  });
  it.each<[string, Json]>([
    ["another request", { ...reply, request: "r-2" }],
    ["a caution that does not follow", { ...reply, caution: "HealthEvidenceIncomplete" }],
    ["a context of another session", { ...reply, context: { ...context, session: "4" } }],
    ["a context of another disk number", { ...reply, context: { ...context, disk_number: 2 } }],
    ["a report of another disk", { ...reply, report: { ...nvmeReport, disk_number: 2 } }],
  ])("refuses %s", (_name, value) => {
    expect(() => checkReply(value, sent, disk, "r-1")).toThrow("Invalid storage health evidence");
  });
  it.each<[string, Parameters<typeof healthCaution>[0], Json | null, string]>([
    ["errors read", "ReadErrorsObserved", nvmeReport, "MinimizeReadsConsiderImaging"],
    ["no report", "NoReadErrorsObserved", null, "HealthEvidenceIncomplete"],
    ["risk unknown", "Unknown", nvmeReport, "HealthEvidenceIncomplete"],
    ["system prediction", "NoReadErrorsObserved", { ...osReport, predicted_failure: true, warnings: ["FailurePredicted"], assessment: "WarningReported" }, "MinimizeReadsConsiderImaging"],
  ])("caution: %s", (_name, risk, report, expected) => {
    expect(healthCaution(risk, report ? checkReport(report, 1) : null)).toBe(expected);
  });
});

const ssd = (model: string): Source => ({ ...disk, mediaType: "SSD", deviceInfo: { model } });
const hdd: Source = { ...disk, mediaType: "HDD", deviceInfo: { model: "WDC WD40EFRX" } };

describe("grade", () => {
  const report = (r: Json) => checkReport(r, 1) as DriveHealthReport;
  const hddReport = (pending: string, status = "Healthy") => ({
    ...withAta,
    ata: ata([
      [5, 100, "0"],
      [197, 100, pending],
      [198, 100, "0"],
    ]),
    windows: windows({ status }),
  });
  it.each<[string, Json | null, boolean, Source, string, number | null]>([
    ["no report", null, false, disk, "Unknown", null],
    ["a healthy NVMe disk", nvmeReport, false, disk, "Good", 97],
    ["percentage used 255", { ...nvmeReport, assessment: "WarningReported", nvme: { ...(nvmeReport.nvme as Json), percentage_used: 255 }, warnings: ["EnduranceEstimateConsumed"] }, false, disk, "Caution", 0],
    ["critical warning 0x21", { ...nvmeReport, availability: "Partial", assessment: "WarningReported", nvme: { ...(nvmeReport.nvme as Json), critical_warning: 0x21 }, warnings: ["SpareBelowThreshold", "UnrecognizedCriticalWarning"], limitations: ["UnrecognizedCriticalBits"] }, false, disk, "Caution", 97],
    ["read-only media", { ...nvmeReport, assessment: "WarningReported", nvme: { ...(nvmeReport.nvme as Json), critical_warning: 8 }, warnings: ["MediaReadOnly"] }, false, disk, "Bad", 97],
    ["prediction true", { ...osReport, predicted_failure: true, warnings: ["FailurePredicted"], assessment: "WarningReported" }, false, disk, "Bad", null],
    ["prediction false, nothing else", osReport, false, disk, "Unknown", null],
    ["an HDD with one pending sector", hddReport("1"), true, hdd, "Caution", null],
    ["an HDD with none", hddReport("0"), true, hdd, "Good", null],
    ["a failed attribute", { ...withAta, windows: windows({ thresholds: [{ id: 5, value: 100 }] }) }, false, disk, "Bad", 98],
    ["the system's wear", { ...withAta, windows: windows() }, false, disk, "Good", 98],
    ["the system's counters on an unsupported query", { ...osReport, availability: "Unsupported", assessment: "Unknown", predicted_failure: null, limitations: [], completed_queries: 2, windows: windows({ counters: { ...windows().counters, wear: null } }) }, false, disk, "Good", null],
    ["uncorrectable reads", { ...withAta, windows: windows({ counters: { ...windows().counters, read_uncorrected: "1" } }) }, false, disk, "Caution", 98],
  ])("%s", (_name, r, hddFlag, row, grade, endurance) => {
    expect(gradeOf(r ? report(r) : null, hddFlag, row)).toEqual({ grade, endurance });
  });
});

describe("vendor profiles", () => {
  it.each<[string, Source, string]>([
    ["CT500MX500SSD1", ssd("CT500MX500SSD1"), "Micron"],
    ["lower case trimmed", ssd("  samsung ssd 870 evo "), "Samsung"],
    ["Kingston", ssd("KINGSTON SEDC500M960G"), "Kingston"],
    ["Solidigm", ssd("SOLIDIGM SSD D3-S4520"), "Intel"],
    ["an HDD with a Micron name", { ...hdd, deviceInfo: { model: "CT500MX500SSD1" } }, "Unknown"],
    ["another SSD", ssd("ACME FAST 1"), "Unknown"],
  ])("%s", (_name, row, profile) => {
    expect(vendorProfile(row, null)).toBe(profile);
  });
  const micron = (current: number, raw: string) =>
    checkReport({ ...withAta, ata: ata([[9, 100, "10"], [202, current, raw]]) }, 1) as DriveHealthReport;
  it.each<[number, string, number | null]>([
    [95, "5", 95],
    [95, "6", null],
    [101, "0", null],
  ])("Micron attribute 202 at current %d raw %s", (current, raw, remaining) => {
    expect(vendorValues(ssd("CT500MX500SSD1"), micron(current, raw)).remaining).toBe(remaining);
  });
  it.each<[number, boolean, string, string]>([
    [197, true, "Unknown", "Pending sectors"],
    [197, false, "Unknown", "Vendor attribute"],
    [9, false, "Samsung", "Power-on hours"],
    [202, false, "Micron", "Estimated endurance remaining"],
    [190, false, "Intel", "Temperature"],
    [200, true, "Unknown", "Vendor attribute"],
  ])("attribute %d, HDD %s, profile %s", (id, hddOn, profile, name) => {
    expect(attributeName(id, hddOn, profile as Parameters<typeof attributeName>[2])).toBe(name);
  });
});

describe("data units", () => {
  it.each([
    ["2000", "≈ 1 GB"],
    ["0", "—"],
    ["340282366920938463463374607431768211455", "—"],
    ["1", "≈ 512 KB"],
    ["3", "≈ 1.5 MB"],
    ["1953125", "≈ 1 TB"],
    ["340282366920938463463374607431768211454", "≈ 174224571863520493293.2 YB"],
  ])("%s units", (count, shown) => {
    expect(formatDataUnits(count)).toBe(shown);
  });
});

// Replies of the program's own health run over a scripted NVMe disk
// (kld-inspect command with KLD_INSPECT_HEALTH, health logs built to the
// cases below), kept as they were answered. The two sensor cases were read
// from another loop disk and carry loop0's number: a log without a composite
// temperature, and a system sensor reading 255 °C as its limit
// (sensorMaxUnread) or 0 °C as its value (sensorNowUnread).
import recorded from "../browser/healthReplies.json";

describe("the program's recorded replies", () => {
  const loop: Source = { id: "physical-7340032", name: "Physical Disk loop0", filesystem: "Physical disk", total: "1048576", free: null, kind: "disk", image: false, healthRevision: "1" };
  const cases = Object.entries(recorded as Record<string, { context: Json; read: Json }>);
  it.each(cases)("%s passes check C", (_name, { context: c, read }) => {
    const sent = checkContext(c, loop, "0");
    expect(checkReply(read, sent, loop, "11111111-2222-3333-4444-555555555555").request).toBe(read.request);
  });
  it.each<[string, string, unknown]>([
    ["availability Observed", "report.availability", "Observed"],
    ["a warning dropped", "report.warnings", ["SpareBelowThreshold"]],
    ["the limitation dropped", "report.limitations", []],
    ["assessment Unknown", "report.assessment", "Unknown"],
    ["a mask without bit 0", "report.nvme.critical_warning", 0x20],
    ["a mask without bit 5", "report.nvme.critical_warning", 1],
    ["caution relaxed", "caution", "HealthEvidenceIncomplete"],
    ["the system's temperature 0", "report.windows.counters.temperature", 0],
    ["the system's temperature 255", "report.windows.counters.temperature", 255],
  ])("critical warning 0x21 refused with %s", (_name, path, value) => {
    const { context: c, read } = (recorded as Record<string, { context: Json; read: Json }>).critical21;
    const sent = checkContext(c, loop, "0");
    expect(() => checkReply(edit(read, path, value), sent, loop, "11111111-2222-3333-4444-555555555555")).toThrow("Invalid storage health evidence");
  });
});

describe("a sensor without a reading, from the health run to the dialog's check", () => {
  const loop: Source = { id: "physical-7340032", name: "Physical Disk loop0", filesystem: "Physical disk", total: "1048576", free: null, kind: "disk", image: false, healthRevision: "1" };
  const replies = recorded as Record<string, { context: Json; read: Json }>;
  const read = (name: string, path?: string, value?: unknown) => {
    const { context: c, read: r } = replies[name];
    const sent = checkContext(c, loop, "0");
    return checkReply(path === undefined ? r : edit(r, path, value), sent, loop, "11111111-2222-3333-4444-555555555555");
  };
  it("the run answers no reading as null, and the check accepts it", () => {
    expect((read("sensorMaxUnread").report as unknown as Json).windows).toMatchObject({ counters: { temperature: 38, temperature_max: null, wear: null } });
    expect((read("sensorNowUnread").report as unknown as Json).windows).toMatchObject({ counters: { temperature: null, temperature_max: 84 } });
    expect(((read("sensorNowUnread").report as unknown as Json).nvme as Json).temperature_kelvin).toBeNull();
  });
  it.each<[string, string, string, unknown]>([
    ["a limit of 255", "sensorMaxUnread", "report.windows.counters.temperature_max", 255],
    ["a limit of 0", "sensorMaxUnread", "report.windows.counters.temperature_max", 0],
    ["a temperature of 0", "sensorNowUnread", "report.windows.counters.temperature", 0],
    ["a temperature of 255", "sensorNowUnread", "report.windows.counters.temperature", 255],
    ["wear 255", "sensorNowUnread", "report.windows.counters.wear", 255],
    ["0 K", "sensorNowUnread", "report.nvme.temperature_kelvin", 0],
  ])("the same reply carrying %s is refused", (_name, name, path, value) => {
    expect(() => read(name, path, value)).toThrow("Invalid storage health evidence");
  });
});
