// The accepted review as a browsable list: summary, diagnostics, filters,
// one page of observations and the chosen one's details. Names and paths
// from the disk are drawn as text only.
import { useMemo, useState } from "react";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { compareLabels, translate, translateBackendMessage } from "../../i18n/translate";
import { headingWords } from "../../i18n/headingWords";
import { useLanguage } from "../../i18n/useLanguage";
import type { ExtPanelProps } from "./panelParts";
import { PreviewPanel } from "./PreviewPanel";
import { valueText } from "./values";
import { originTexts, origins, type ExtObservation, type ExtObservationState, type ExtReviewModel } from "./accept";
import {
  clampPage,
  coverage,
  diagnostics,
  FIRST_DIAGNOSTICS,
  freshFilter,
  inodeFilter,
  limitDiagnostics,
  matching,
  MORE_DIAGNOSTICS,
  pageCount,
  pageOf,
  type ExtFilter,
  type ExtSort,
} from "./browse";

export const stateTexts: Record<ExtObservationState, string> = {
  CurrentRecord: "Current record",
  GenerationConflict: "Generation differs",
  DeletedSlot: "Free deleted slot",
  AllocatedConflict: "Conflicting name or type",
  AllocatedSlot: "Current allocated slot",
  FreeSlot: "Free slot, unverified",
  UnknownSlot: "Current state unknown",
};
const statusTexts: Record<string, string> = { BoundedEvidence: "Bounded evidence", PartialEvidence: "Partial evidence", Unsupported: "Unsupported" };
const sorts: [ExtSort, string][] = [
  ["discovery", "Discovery order"],
  ["name", "Name"],
  ["inode", "Inode"],
  ["historicalSize", "Historical logical size"],
  ["currentSize", "Current logical size"],
];
const DASH = "—";
const show = (v: unknown) => (v === null || v === undefined ? DASH : String(v));

export function ObservationBrowser({ model, working, panel }: { model: ExtReviewModel; working: boolean; panel: ExtPanelProps | null }) {
  const [filter, setFilter] = useState<ExtFilter>(freshFilter);
  const [page, setPage] = useState(0);
  const [selected, setSelected] = useState<string | null>(null);
  const [limit, setLimit] = useState(FIRST_DIAGNOSTICS);

  // The sort by label and the diagnostics' words follow the language.
  const language = useLanguage();
  const rows = useMemo(() => matching(model, filter, compareLabels), [model, filter, language]);
  const shownPage = clampPage(page, rows.length);
  const onPage = pageOf(rows, shownPage);
  const chosen = onPage.find((o) => o.row.id === selected) ?? null;
  const diag = useMemo(() => diagnostics(model, translate), [model, language]);
  const grid = useMemo(() => coverage(model, translate), [model, language]);
  const limited = limitDiagnostics(diag, limit);
  const report = model.report;
  const status = String(report.status);
  const flavor = String((report.superblock as Record<string, unknown>).flavor).toUpperCase();

  const change = (next: Partial<ExtFilter>) => {
    if (working) return;
    setFilter((f) => ({ ...f, ...next }));
    setPage(0);
    setSelected(null);
  };
  const turn = (to: number) => {
    if (working) return;
    setPage(clampPage(to, rows.length));
    setSelected(null);
  };

  return (
    <div className="kld-ext-browser">
      <p className="kld-tool-row">
        <span className={status === "BoundedEvidence" ? "" : "is-warning"}>
          {translate(statusTexts[status] ?? status)} · {flavor}
        </span>
        <span>
          {model.observations.length.toLocaleString()} {translate("observations")}
        </span>
        <span>
          {translate("Image offset")}: {show(report.view_base)}
        </span>
        <span>{show(report.view_bytes)} B</span>
        <span className="kld-note">{translate("Not a count of unique or recoverable files.")}</span>
      </p>
      <details>
        <summary>
          {translate("Coverage & diagnostics")} · {diag.total}
        </summary>
        <Facts rows={grid} className="kld-ext-coverage" />
        <ul>
          {limited.messages.map((m, i) => (
            <li key={`m${i}`}>{translateBackendMessage(m)}</li>
          ))}
          {limited.conflicts.map((c, i) => (
            <li key={`c${i}`}>{c}</li>
          ))}
        </ul>
        {limited.more ? (
          <p>
            {translate("Only the first {count} diagnostics per group are displayed.", { count: limit })}{" "}
            {limit < MORE_DIAGNOSTICS ? (
              <button type="button" className="kld-link" disabled={working} onClick={() => setLimit(MORE_DIAGNOSTICS)}>
                {translate("Show more diagnostics")}
              </button>
            ) : null}
          </p>
        ) : null}
      </details>
      <div className="kld-tool-row">
        <label className="kld-field">
          <span>{translate("Search observations")}</span>
          <input
            type="search"
            value={filter.search}
            disabled={working}
            placeholder={translate("Search name, path, inode, generation…")}
            onChange={(e) => change({ search: e.target.value })}
          />
        </label>
        <DropdownSelect
          accessibleName={translate("Evidence origin")}
          options={[
            { value: "all", text: translate("All observations") },
            ...origins.map((o) => ({ value: o, text: `${translate(originTexts[o])} (${model.counts[o]})` })),
          ]}
          value={filter.origin}
          disabled={working}
          onChange={(v) => change({ origin: v as ExtFilter["origin"] })}
        />
        <DropdownSelect
          accessibleName={translate("Current state")}
          options={[{ value: "all", text: translate("All states") }, ...Object.entries(stateTexts).map(([value, t]) => ({ value, text: translate(t) }))]}
          value={filter.state}
          disabled={working}
          onChange={(v) => change({ state: v as ExtFilter["state"] })}
        />
        <DropdownSelect
          accessibleName={translate("Sort observations")}
          options={sorts.map(([value, t]) => ({ value, text: translate(t) }))}
          value={filter.sort}
          disabled={working}
          onChange={(v) => change({ sort: v as ExtSort })}
        />
        {filter.inode !== null ? (
          <span className="kld-chip">
            {translate("Inode")}: {filter.inode}{" "}
            <button type="button" className="kld-link" disabled={working} onClick={() => change({ inode: null })}>
              {translate("Clear inode filter")}
            </button>
          </span>
        ) : null}
      </div>
      <div className="kld-ext-panes">
        <div>
          {onPage.length > 0 ? (
            <table className="kld-health-table">
              <thead>
                <tr>
                  {(
                    [
                      ["name", translate("Name / evidence")],
                      ["inode", translate("Inode")],
                      ["sequence", translate("Journal sequence")],
                      ["historicalSize", translate("Historical size")],
                      ["state", translate("Current state")],
                    ] as const
                  ).map(([key, text]) => (
                    <th key={key} scope="col" aria-sort={filter.sort === key ? "ascending" : undefined}>
                      {headingWords(text)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {onPage.map((o) => (
                  <tr key={o.row.id} aria-selected={o.row.id === selected} onClick={() => !working && setSelected(o.row.id)}>
                    <td>
                      <button type="button" className="kld-link" dir="auto" title={o.row.path_display ?? o.row.name_display ?? undefined} disabled={working}>
                        {o.row.name_display ?? translate("Unnamed observation")}
                      </button>
                      <small dir="auto">
                        {translate(originTexts[o.row.origin])}
                        {o.row.path_display !== null ? ` · ${o.row.path_display}` : ""}
                      </small>
                    </td>
                    <td className="kld-num">{show(o.row.inode)}</td>
                    <td className="kld-num">{show(o.row.sequence)}</td>
                    <td className="kld-num" title={show(o.row.historical_logical_bytes)}>
                      {show(o.row.historical_logical_bytes)}
                    </td>
                    <td className={o.state === "GenerationConflict" || o.state === "AllocatedConflict" ? "is-warning" : ""}>{translate(stateTexts[o.state])}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : (
            <p className="kld-note">
              {translate(model.observations.length > 0 ? "No matching observations." : "No metadata observations admitted. This does not prove that no deleted files exist.")}
            </p>
          )}
          <p className="kld-tool-row">
            <span>{translate("{count} matching observations", { count: rows.length })}</span>
            <button type="button" className="kld-button" disabled={working || shownPage === 0} onClick={() => turn(shownPage - 1)}>
              {translate("Previous page")}
            </button>
            <span>{`${shownPage + 1} / ${pageCount(rows.length)}`}</span>
            <button type="button" className="kld-button" disabled={working || shownPage + 1 >= pageCount(rows.length)} onClick={() => turn(shownPage + 1)}>
              {translate("Next page")}
            </button>
          </p>
        </div>
        <section aria-label={translate("Observation details")}>
          {chosen ? (
            <>
              {panel ? <PreviewPanel key={chosen.row.id} {...panel} observation={chosen} /> : null}
              <Details observation={chosen} model={model} working={working} onBrowse={(inode) => change(inodeFilter(inode))} />
            </>
          ) : (
            <p className="kld-note">{translate("Select a metadata observation to inspect its evidence.")}</p>
          )}
        </section>
      </div>
    </div>
  );
}

type Json = Record<string, unknown>;
const yesNo = (v: unknown) => (v === true ? translate("Yes") : v === false ? translate("No") : DASH);
const bytes = (v: unknown) => (v === null || v === undefined ? DASH : `${String(v)} B`);
const pair = (a: unknown, b: unknown) => `${show(a)} / ${show(b)}`;

// A UUID, bare or in its groups: shown on one line, never broken inside.
const identifier = /^(?:[0-9a-f]{32}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$/i;

function Facts({ rows, className = "kld-ext-facts" }: { rows: [string, string][]; className?: string }) {
  return (
    <dl className={className}>
      {rows.map(([term, value]) => (
        <div key={term} className={identifier.test(value) ? "is-identifier" : undefined}>
          <dt>{term}</dt>
          <dd dir="auto">{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function Details({ observation, model, working, onBrowse }: { observation: ExtObservation; model: ExtReviewModel; working: boolean; onBrowse: (inode: number) => void }) {
  const r = observation.row;
  const related = r.inode !== null ? (model.byInode.get(r.inode)?.length ?? 0) : 0;
  const m = observation.current as Json | null;
  const entry = observation.entry;
  const name = observation.nameRecord;
  const version = observation.inodeVersion;
  const directory = observation.directoryVersion;
  const current: [string, string][] = [
    [translate("Inode"), show(r.inode)],
    [translate("Allocation"), valueText(r.current_allocation)],
    [translate("Current generation"), show(r.current_generation)],
    [translate("Current logical size"), bytes(r.current_logical_bytes)],
    [translate("Type"), valueText(m?.kind)],
    [translate("Inode checksum"), valueText(m?.checksum)],
    [translate("Link count"), show(m?.links)],
    [translate("Deletion metadata claim"), m ? yesNo(m.deleted_metadata_claim === true) : DASH],
  ];
  if (m && m.deletion_time !== null && m.deletion_time !== undefined) current.push([translate("Deletion time (raw seconds)"), show(m.deletion_time)]);
  if (m && m.source_offset !== null && m.source_offset !== undefined) current.push([translate("Current inode image offset"), show(m.source_offset)]);
  const historical = name !== null || version !== null || (entry !== null && entry.historical_identity !== null && entry.historical_identity !== undefined);
  const history: [string, string][] = [
    [translate("Journal sequence"), show(r.sequence)],
    [translate("Historical generation"), show(r.historical_generation)],
    [translate("Historical logical size"), bytes(r.historical_logical_bytes)],
    [translate("Historical identity"), translate("Not established")],
  ];
  if (name)
    history.push(
      [translate("Name association"), valueText(name.match_status)],
      [translate("Alternate name observed"), yesNo(name.alternate_name_same_nonzero_generation_seen)],
      [translate("Name bytes (hex)"), show(name.name_hex)],
      [translate("Name record image offset"), show(name.source_offset)],
      [translate("Parent inode / generation"), pair(name.parent_inode, name.parent_generation)],
    );
  if (version)
    history.push(
      [translate("Transaction integrity"), valueText(version.integrity)],
      [translate("Inode checksum"), valueText(version.inode_checksum)],
      [translate("Historical allocation"), valueText(version.historical_allocation)],
      [translate("Generation relation"), valueText(version.generation_relation)],
      [translate("Other generation observed"), yesNo(version.other_generation_observed)],
      [translate("Inode-table revoke observed"), yesNo(version.other_sequence_revoke_seen)],
      [translate("Historical link count"), show(version.links)],
      [translate("Logged inode-table block"), show(version.target_table_block)],
      [translate("Journal block / slot"), pair(version.journal_block, version.slot_offset)],
      [translate("Logged copy image offset"), show(version.source_offset)],
    );
  if (directory)
    history.push(
      [translate("Directory checksum"), valueText(directory.block_checksum)],
      [translate("Directory revoke observed"), yesNo(directory.other_sequence_revoke_seen)],
      [translate("Logged directory block"), show(directory.target_fs_block)],
    );
  const record: [string, string][] | null =
    entry && (r.origin === "DirectoryLiveRecord" || r.origin === "DirectoryHistoricalClaim")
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
  return (
    <div>
      <h4 dir="auto">{r.name_display ?? translate("Unnamed observation")}</h4>
      <p>
        {translate(originTexts[r.origin])} · {translate(stateTexts[observation.state])}
      </p>
      <p dir="auto">{r.path_display ?? translate("Path not established")}</p>
      <p className="kld-note">{translate("No content admission")}</p>
      <section aria-label={translate("Current inode metadata")}>
        <h5>{translate("Current inode metadata")}</h5>
        <Facts rows={current} />
        {observation.reason !== null ? <p className="is-warning">{translateBackendMessage(observation.reason)}</p> : null}
      </section>
      {historical ? (
        <section aria-label={translate("Historical evidence")}>
          <h5>{translate("Historical evidence")}</h5>
          <Facts rows={history} />
          <p className="kld-note">
            {translate("A matching generation or journal checksum does not verify the original file content. A revoke is evidence, not proof of overwrite or global chronology.")}
          </p>
        </section>
      ) : null}
      {record ? (
        <section aria-label={translate("Directory record")}>
          <h5>{translate("Directory record")}</h5>
          <Facts rows={record} />
          {entry?.origin !== "LiveRecord" ? <p className="kld-note">{translate("Directory slack has no historical generation or original size.")}</p> : null}
        </section>
      ) : null}
      {r.inode !== null ? (
        <section aria-label={translate("Related observations")}>
          <h5>{translate("Related observations")}</h5>
          <p>{translate("{count} observations reference this inode number.", { count: related })}</p>
          <p className="kld-note">{translate("Same inode number does not establish the same historical file. No version is selected automatically.")}</p>
          <button type="button" className="kld-button" disabled={working} onClick={() => onBrowse(r.inode as number)}>
            {translate("Browse this inode")}
          </button>
        </section>
      ) : null}
    </div>
  );
}
