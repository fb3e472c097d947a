// The source table: one row a shown source, picked by the "scan-source"
// radio group, with the storage columns and the used share.
import { Disc, FileImage, HardDrive, Loader2, Usb } from "lucide-react";
import { headingWords } from "../../i18n/headingWords";
import { formatBytes, translate, translateBackendMessage } from "../../i18n/translate";
import type { Source } from "../../records";
import { quietMarks } from "../../shell/entranceMotion";
import { ACCESS_RESTRICTED, positive, sourceType, splitSegments, statusWarns, storageColumns, storageValues, usedShare } from "./model";

/** The file-system text as shown: a Split RAW count through its pattern. */
export function fileSystemText(filesystem: string): string {
  const count = splitSegments(filesystem);
  if (count !== null) return translate("Split RAW ({count} segments)", { count });
  return translateBackendMessage(filesystem);
}

export function storageCellText(values: readonly string[]): string {
  return values.length === 0 ? "—" : values.map((v) => translate(v)).join(" & ");
}

function SourceIcon({ s }: { s: Source }) {
  const type = sourceType(s);
  if (type === "Image") return <FileImage size={16} aria-hidden="true" />;
  if (type === "Disk") return <Disc size={16} aria-hidden="true" />;
  if (s.kind === "usb") return <Usb size={16} aria-hidden="true" />;
  return <HardDrive size={16} aria-hidden="true" />;
}

export function SourceTable(props: {
  rows: Source[];
  selected: string;
  busy: boolean;
  refreshing: boolean;
  onSelect: (id: string) => void;
}) {
  const { rows, selected, busy } = props;
  if (rows.length === 0) {
    return (
      <div className="kld-source-empty">
        {props.refreshing ? (
          <>
            <Loader2 className="kld-spin" size={18} aria-hidden="true" />
            <span role="status">{translate("Detecting storage devices…")}</span>
          </>
        ) : (
          <>
            <HardDrive size={18} aria-hidden="true" />
            <span>{translate("No sources in this category.")}</span>
          </>
        )}
      </div>
    );
  }
  const fsHeading = translate("File system / access");
  return (
    // The rows' entrance is quiet while the page is busy.
    <div className={`kld-table-wrap${busy ? ` ${quietMarks.sourceTable}` : ""}`}>
      <table className="kld-source-table">
        <thead>
          <tr>
            <td />
            <th scope="col">{headingWords(translate("Source"))}</th>
            <th scope="col">{headingWords(translate("Type"))}</th>
            <th scope="col" title={fsHeading}>
              {headingWords(fsHeading)}
            </th>
            {storageColumns.map((c) => (
              <th key={c.label} scope="col" title={translate(c.label)}>
                {headingWords(translate(c.label))}
              </th>
            ))}
            <th scope="col" className="kld-num">
              {headingWords(translate("Capacity"))}
            </th>
            <th scope="col" className="kld-num">
              {headingWords(translate("Free"))}
            </th>
            <th scope="col">{headingWords(translate("Used"))}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((s, index) => {
            const type = sourceType(s);
            const isSelected = s.id === selected;
            const name = translateBackendMessage(s.name);
            const cells = storageColumns.map((c) => ({ label: c.label, values: storageValues(s, c.field) }));
            const hover = [name, ...cells.map((c) => `${translate(c.label)}: ${storageCellText(c.values)}`)].join("\n");
            const fsText = fileSystemText(s.filesystem);
            const restricted = s.filesystem === ACCESS_RESTRICTED;
            const share = usedShare(s.total, s.free);
            return (
              <tr
                key={s.id}
                className={isSelected ? "is-selected" : undefined}
                aria-selected={isSelected}
                data-entrance={index < 14 ? "source-row" : undefined}
                data-source-id={s.id}
                onClick={() => !busy && props.onSelect(s.id)}
              >
                <td>
                  <input
                    type="radio"
                    name="scan-source"
                    aria-label={translate("Select {name}", { name })}
                    checked={isSelected}
                    disabled={busy}
                    onChange={() => !busy && props.onSelect(s.id)}
                    onClick={(e) => e.stopPropagation()}
                  />
                </td>
                <td>
                  <span className="kld-source-cell">
                    <SourceIcon s={s} />
                    <span className="kld-clip" dir="auto" title={hover}>
                      {name}
                    </span>
                  </span>
                </td>
                <td>{translate(type)}</td>
                <td className={restricted ? "kld-warn" : undefined} title={fsText}>
                  <span className="kld-clip" dir="auto">
                    {type === "Disk" && !restricted ? "—" : fsText}
                  </span>
                </td>
                {cells.map((c) => {
                  const text = storageCellText(c.values);
                  const warn = c.label === "Status" && statusWarns(c.values);
                  return (
                    <td key={c.label} className={warn ? "kld-warn" : undefined} title={text}>
                      <span className="kld-clip" dir="auto">
                        {text}
                      </span>
                    </td>
                  );
                })}
                <td className="kld-num">{positive(s.total) ? formatBytes(s.total) : "—"}</td>
                <td className="kld-num">{formatBytes(s.free)}</td>
                <td>
                  {share === null ? (
                    "—"
                  ) : (
                    <span className="kld-used" title={translate("{value}% used", { value: Math.round(share) })}>
                      <span className="kld-used-bar" aria-hidden="true">
                        <span style={{ width: `${share}%` }} />
                      </span>
                      <span>{Math.round(share)}%</span>
                    </span>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
