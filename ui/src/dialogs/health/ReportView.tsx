// One disk's health report as the dialog shows it: the grade with its
// reasons, the identity of the disk, the counters and the device's tables.
// Every value is drawn as text.
import type { ReactNode } from "react";
import { formatBytes, formatDateTime, languageFormat, translate, translateBackendMessage } from "../../i18n/translate";
import { isObject } from "../../decode";
import type { Source } from "../../records";
import {
  ataOf,
  attributeFailed,
  attributeName,
  formatDataUnits,
  gradeOf,
  hasWarningSign,
  hddMode,
  hddValues,
  thresholdOf,
  vendorProfile,
  vendorValues,
  type DriveHealthReport,
  type HealthWarning,
} from "./checks";

const DASH = "—";

export const availabilityTexts: Record<string, string> = {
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
const busTexts: Record<string, string> = {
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
const assessmentTexts: Record<string, string> = {
  WarningReported: "Device warning reported",
  NoWarningReported: "No warning reported",
  Unknown: "Unknown",
};
export const warningTexts: Record<HealthWarning, string> = {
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
export function formatCounter(value: string | null | undefined, approximate = false): string {
  if (value === null || value === undefined || !/^\d+$/.test(value)) return DASH;
  const shown = new Intl.NumberFormat(languageFormat()).format(BigInt(value));
  return approximate ? `≈ ${shown}` : shown;
}

const hex = (n: number | bigint, digits: number) => n.toString(16).toUpperCase().padStart(digits, "0");
const sataText = (n: number | null | undefined) => (n === 1 ? "SATA/150" : n === 2 ? "SATA/300" : n === 3 ? "SATA/600" : DASH);

function Fact({ label, value, warn }: { label: string; value: string; warn?: boolean }) {
  return (
    <div className={`kld-fact${warn ? " is-warning" : ""}`}>
      <dt>{translate(label)}</dt>
      <dd title={value} dir="auto">
        {value}
      </dd>
    </div>
  );
}

export interface ReportViewProps {
  report: DriveHealthReport | null;
  observedAt: string | null;
  status: string;
  hdd: boolean;
  row: Source | null;
}

export function ReportView({ report, observedAt, status, hdd, row }: ReportViewProps) {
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
  const infoText = (key: string) => (typeof info[key] === "string" && info[key] !== "" ? (info[key] as string) : null);
  const infoNum = (key: string) => (typeof info[key] === "number" ? (info[key] as number) : null);
  const protocol = report?.protocol ?? null;

  let line: string;
  if (!report) line = status;
  else if (windows && ((!report.nvme && !ata) || sign)) line = translate("Linux reliability counters");
  else line = translate(report.availability === "Observed" ? assessmentTexts[report.assessment] : availabilityTexts[report.availability]);

  let temperature = DASH;
  if (report?.nvme) {
    const k = report.nvme.temperature_kelvin;
    if (k !== null) temperature = `${(k - 273.15).toFixed(1)} °C`;
  } else if (counters?.temperature !== null && counters?.temperature !== undefined) {
    temperature = `${counters.temperature} °C`;
  } else {
    const guess = hddKeys?.temperature ?? vendor?.temperature ?? null;
    if (guess !== null) temperature = `≈ ${guess} °C`;
  }
  const hotCard =
    (report?.warnings.includes("TemperatureThreshold") ?? false) ||
    (counters !== null && counters.temperature !== null && counters.temperature_max !== null && counters.temperature >= counters.temperature_max);

  const pcie = [infoText("pcieCurrent"), infoText("pcieMax")];
  const transfer =
    pcie[0] !== null || pcie[1] !== null
      ? pcie.map((p) => p ?? DASH).join(" | ")
      : protocol && (protocol.sata_current !== null || protocol.sata_max !== null)
        ? [sataText(protocol.sata_current), sataText(protocol.sata_max)].join(" | ")
        : DASH;
  const letters = Array.isArray(info.driveLetters) ? (info.driveLetters as unknown[]).filter((l) => typeof l === "string").join("  ") : "";
  const rpm = infoNum("rotationRpm") ?? protocol?.rotation_rpm ?? null;
  const cache = info.writeCacheEnabled === true ? "Enabled" : info.writeCacheEnabled === false ? "Disabled" : null;
  const features: string[] = [];
  if (report && (report.nvme || ata || report.predicted_failure !== null || (windows?.predicted_failure ?? null) !== null) && protocol?.smart_supported !== false)
    features.push("SMART");
  if (protocol?.trim_supported === true) features.push("TRIM");
  if (protocol?.ncq_supported === true) features.push("NCQ");
  if (protocol?.write_cache_supported === true) features.push(translate("Write cache"));
  const health = windows?.status ?? infoText("windowsHealth");
  const healthText = health === null ? DASH : translate(health === "Healthy" ? "Good" : health === "Warning" ? "Caution" : "Bad");
  const bytesOf = (key: string) => (infoNum(key) === null ? DASH : `${infoNum(key)} B`);
  const bus = typeof row?.busType === "string" && row.busType !== "" ? translateBackendMessage(row.busType) : report ? translate(busTexts[report.bus]) : DASH;

  const hours = report?.nvme
    ? formatCounter(report.nvme.power_on_hours)
    : counters?.power_on_hours
      ? formatCounter(counters.power_on_hours)
      : formatCounter(hddKeys?.hours ?? vendor?.hours, true);
  const cycles = report?.nvme ? formatCounter(report.nvme.power_cycles) : formatCounter(hddKeys?.cycles ?? vendor?.cycles, true);
  const above = (t: string | null | undefined) => t !== null && t !== undefined && BigInt(t) > 0n;

  const gradeClass = grade === "Bad" ? "is-bad" : grade === "Caution" ? "is-caution" : grade === "Good" ? "is-good" : "";

  return (
    <section className="kld-health-report" role="status" aria-live="polite" aria-label={translate("SMART status")}>
      <div className="kld-health-hero">
        <div className={`kld-health-card ${gradeClass}`} data-grade={grade}>
          <span className="kld-health-card-title">{translate("SMART status")}</span>
          <strong className="kld-health-grade">
            {translate(grade)}
            {endurance !== null ? <span className="kld-num"> {endurance}%</span> : null}
          </strong>
          {endurance !== null ? (
            <>
              <span>{translate("Estimated endurance remaining")}</span>
              <span className="kld-health-bar" aria-hidden="true">
                <span style={{ width: `${endurance}%` }} />
              </span>
            </>
          ) : null}
          <span className="kld-health-line">{line}</span>
        </div>
        <div className={`kld-health-card${hotCard ? " is-caution" : ""}`}>
          <span className="kld-health-card-title">{translate("Temperature")}</span>
          <strong>{temperature}</strong>
        </div>
      </div>
      {row ? (
        <dl className="kld-health-grid">
          <Fact label="Model" value={infoText("model") ?? translateBackendMessage(row.name)} />
          <Fact label="Capacity" value={formatBytes(row.total)} />
          <Fact label="Firmware" value={infoText("firmware") ?? DASH} />
          <Fact label="Serial number" value={infoText("serialNumber") ?? DASH} />
          <Fact label="Interface" value={bus} />
          <Fact label="Media type" value={typeof row.mediaType === "string" && row.mediaType !== "" ? row.mediaType : DASH} />
          <Fact label="Standard" value={protocol?.standard ?? DASH} />
          <Fact label="Transfer mode" value={transfer} />
          <Fact label="Mount points" value={letters === "" ? DASH : letters} />
          <Fact label="Partition type" value={typeof row.partitionType === "string" && row.partitionType !== "" ? row.partitionType : DASH} />
          <Fact label="Logical sector size" value={bytesOf("logicalSectorSize")} />
          <Fact label="Physical sector size" value={bytesOf("physicalSectorSize")} />
          <Fact label="Rotation rate" value={rpm === null ? DASH : `${rpm} RPM`} />
          <Fact label="Write cache" value={cache === null ? DASH : translate(cache)} />
          <Fact label="Features" value={features.length ? features.join(", ") : DASH} />
          <Fact label="Linux health" value={healthText} />
        </dl>
      ) : null}
      <dl className="kld-health-grid">
        <Fact label="Power-on hours" value={hours} />
        <Fact label="Power cycles" value={cycles} />
        {hddOn ? (
          <>
            <Fact label="Reallocated sectors (raw)" value={formatCounter(hddKeys?.reallocated)} warn={above(hddKeys?.reallocated)} />
            <Fact label="Pending sectors (raw)" value={formatCounter(hddKeys?.pending)} warn={above(hddKeys?.pending)} />
            <Fact label="Uncorrectable sectors (raw)" value={formatCounter(hddKeys?.uncorrectable)} warn={above(hddKeys?.uncorrectable)} />
            <Fact label="Interface CRC errors (raw)" value={formatCounter(hddKeys?.crc)} warn={above(hddKeys?.crc)} />
          </>
        ) : (
          <>
            <Fact label="Host reads" value={report?.nvme ? formatDataUnits(report.nvme.data_units_read) : DASH} />
            <Fact label="Host writes" value={report?.nvme ? formatDataUnits(report.nvme.data_units_written) : DASH} />
          </>
        )}
      </dl>
      {report && report.warnings.length > 0 ? (
        <ul className="kld-health-warnings" aria-label={translate("Warnings")}>
          {report.warnings.map((w) => (
            <li key={w}>{translate(warningTexts[w])}</li>
          ))}
        </ul>
      ) : null}
      {report?.nvme ? <NvmeTable report={report} temperature={temperature} /> : null}
      {report && ata ? (
        <Table
          caption={
            <>
              {translate("ATA SMART attributes")} ({ata.attributes.length}){" "}
              <small>
                {translate("SMART revision")}: {ata.revision}
              </small>
            </>
          }
          heads={["ID", "Attribute", "Current", "Worst", "Threshold", "Raw (hex)"]}
        >
          {ata.attributes.map((a) => {
            const failed = attributeFailed(report, a);
            const threshold = thresholdOf(report, a.id);
            return (
              <tr key={a.id} data-failed={failed ? "" : undefined}>
                <td className="kld-num">{hex(a.id, 2)}</td>
                <td>{translate(attributeName(a.id, hddOn, profile))}</td>
                <td className={`kld-num${failed ? " is-warning" : ""}`}>{a.current}</td>
                <td className="kld-num">{a.worst}</td>
                <td className="kld-num">{threshold === null ? DASH : threshold}</td>
                <td className="kld-num" title={`${translate("Raw value")}: ${a.raw} · ${translate("Flags")}: 0x${hex(a.flags, 4)}`}>
                  {hex(BigInt(a.raw), 12)}
                </td>
              </tr>
            );
          })}
        </Table>
      ) : null}
      {windows && counters ? (
        <dl className="kld-health-grid" aria-label={translate("Linux reliability counters")}>
          <Fact label="Temperature" value={counters.temperature === null ? DASH : `${counters.temperature} °C`} />
          <Fact label="Maximum temperature" value={counters.temperature_max === null ? DASH : `${counters.temperature_max} °C`} />
          <Fact label="Estimated endurance used" value={hddOn || counters.wear === null ? DASH : `${counters.wear}%`} />
          <Fact label="Power-on hours" value={formatCounter(counters.power_on_hours)} />
          <Fact label="Start/stop count" value={formatCounter(counters.start_stop_cycles)} />
          <Fact label="Read errors" value={formatCounter(counters.read_errors)} />
          <Fact label="Uncorrectable read errors" value={formatCounter(counters.read_uncorrected)} />
          <Fact label="Write errors" value={formatCounter(counters.write_errors)} />
          <Fact label="Uncorrectable write errors" value={formatCounter(counters.write_uncorrected)} />
        </dl>
      ) : null}
      {report ? (
        <p className="kld-health-footer">
          {report.os_error !== null ? (
            <span>
              {translate("Linux error code")}: {report.os_error}
            </span>
          ) : null}
          {observedAt !== null ? <span>{formatDateTime(new Date(Number(observedAt)).toISOString())}</span> : null}
        </p>
      ) : null}
    </section>
  );
}

function Table({ caption, heads, children }: { caption: ReactNode; heads: string[]; children: ReactNode }) {
  return (
    <table className="kld-health-table">
      <caption>{caption}</caption>
      <thead>
        <tr>
          {heads.map((h) => (
            <th key={h} scope="col">
              {translate(h)}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

function NvmeTable({ report, temperature }: { report: DriveHealthReport; temperature: string }) {
  const n = report.nvme!;
  const percent = (v: number | null) => (v === null ? DASH : `${v}%`);
  const rows: [string, string, boolean][] = [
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
  return (
    <Table caption={translate("NVMe SMART / health log")} heads={["ID", "Attribute", "Value"]}>
      {rows.map(([label, value, warn], i) => (
        <tr key={label}>
          <td className="kld-num">{hex(i + 1, 2)}</td>
          <td>{translate(label)}</td>
          <td className={`kld-num${warn ? " is-warning" : ""}`}>{value}</td>
        </tr>
      ))}
    </Table>
  );
}
