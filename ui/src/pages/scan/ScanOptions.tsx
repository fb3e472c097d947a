// The scan set-up: the mode cards, the quick and deep options with the
// profile and the formats, and the texts of the two continuation dialogs.
import { Check, FileType, Layers, Search, SlidersHorizontal } from "lucide-react";
import { CompactSection } from "../../controls/CompactSection";
import { formatCount, translate } from "../../i18n/translate";
import type { Source } from "../../records";
import {
  changeJournalOffered,
  clearGroup,
  deepDepthName,
  deepDepths,
  defaultFormats,
  allFormats,
  formatGroups,
  formatOptions,
  groupComplete,
  profileLabel,
  profiles,
  quickDepths,
  selectGroup,
  toggleFormat,
  type ScanSetup,
} from "./model";

export type SetupChange = (next: Partial<ScanSetup>) => void;

function RadioCard(props: { group: string; checked: boolean; disabled: boolean; name: string; description: string; hover?: string; entrance?: string; onPick: () => void }) {
  return (
    <label className={`kld-card${props.checked ? " is-chosen" : ""}`} title={props.hover} data-entrance={props.entrance}>
      <input type="radio" name={props.group} checked={props.checked} disabled={props.disabled} onChange={props.onPick} />
      <span className="kld-card-text">
        <strong>{translate(props.name)}</strong>
        <small>{translate(props.description)}</small>
      </span>
    </label>
  );
}

export function ModeCards({ setup, busy, onChange }: { setup: ScanSetup; busy: boolean; onChange: SetupChange }) {
  const card = (deep: boolean, name: string, description: string, Icon: typeof Search) => (
    <button type="button" className={`kld-card kld-mode-card${setup.deep === deep ? " is-chosen" : ""}`} aria-pressed={setup.deep === deep} disabled={busy} onClick={() => onChange({ deep, changeJournal: false })}>
      <Icon size={18} aria-hidden="true" />
      <span className="kld-card-text">
        <strong>{translate(name)}</strong>
        <small>{translate(description)}</small>
      </span>
    </button>
  );
  return (
    <div role="group" aria-label={translate("Scan mode")} className="kld-mode-cards">
      {card(false, "Quick Scan", "Find file records", Search)}
      {card(true, "Deep Scan", "Find more lost files", Layers)}
    </div>
  );
}

export function QuickOptions({ setup, busy, selection, onChange }: { setup: ScanSetup; busy: boolean; selection: Source | null; onChange: SetupChange }) {
  const depth = quickDepths.find((d) => d.mode === setup.quickMode) ?? quickDepths[0];
  const note = translate(depth.name) + (setup.changeJournal ? ` · ${translate("Name history")}` : "");
  return (
    <CompactSection icon={<SlidersHorizontal size={16} />} title="Scan options" note={note}>
      <fieldset className="kld-cards" aria-label={translate("Quick scan mode")}>
        {quickDepths.map((d) => (
          <RadioCard key={d.mode} group="quick-depth" checked={setup.quickMode === d.mode} disabled={busy} name={d.name} description={d.description} onPick={() => onChange({ quickMode: d.mode })} />
        ))}
      </fieldset>
      {changeJournalOffered(selection) ? (
        <label className={`kld-card kld-check-card${setup.changeJournal ? " is-chosen" : ""}`}>
          <input type="checkbox" checked={setup.changeJournal} disabled={busy} onChange={(e) => onChange({ changeJournal: e.target.checked })} />
          <span className="kld-card-text">
            <strong>{translate("Find old names and paths")}</strong>
            <small>{translate("NTFS USN Journal · names only")}</small>
          </span>
        </label>
      ) : null}
    </CompactSection>
  );
}

/** The deep options, shared by the Scan page and the continuation dialog. */
export function ScanOptionsPanel({ setup, busy, onChange }: { setup: ScanSetup; busy: boolean; onChange: SetupChange }) {
  const count = setup.formats.length;
  const total = formatOptions.length;
  return (
    <div className="kld-deep-options">
      <CompactSection icon={<SlidersHorizontal size={16} />} title="Scan options" note={`${translate(deepDepthName(setup.deepMode))} · ${translate(profileLabel(setup.profile))}`}>
        <fieldset className="kld-cards" aria-label={translate("Scan depth")}>
          {deepDepths.map((d) => (
            <RadioCard key={d.mode} group="depth" entrance="depth-card" checked={setup.deepMode === d.mode} disabled={busy} name={d.name} description={d.description} onPick={() => onChange({ deepMode: d.mode })} />
          ))}
        </fieldset>
        <h4 className="kld-sub-heading">{translate("Performance")}</h4>
        <div className="kld-cards" role="radiogroup" aria-label={translate("Performance")}>
          {profiles.map((p) => (
            <RadioCard key={p.profile} group="performance" entrance="profile-card" checked={setup.profile === p.profile} disabled={busy} name={p.label} description={p.description} hover={translate(p.hover)} onPick={() => onChange({ profile: p.profile })} />
          ))}
        </div>
        <p className="kld-note">{translate("Use Gentle for unstable sources.")}</p>
      </CompactSection>
      <CompactSection icon={<FileType size={16} />} title="File types to search" note={`${count}/${total}`}>
        <div className="kld-formats-head">
          <h4 className="kld-sub-heading">
            {translate("File signatures")} <small>{formatCount(count)}</small>
          </h4>
          <button type="button" className="kld-link-button" disabled={busy} onClick={() => onChange({ formats: defaultFormats() })}>
            {translate("Default")}
          </button>
          <button type="button" className="kld-link-button" title={translate("Select all formats")} disabled={busy} onClick={() => onChange({ formats: allFormats() })}>
            <Check size={14} aria-hidden="true" />
            {translate("All")}
          </button>
        </div>
        {formatGroups.map((group) => {
          const rows = formatOptions.filter((f) => f.group === group);
          const chosen = rows.filter((f) => setup.formats.includes(f.id)).length;
          const complete = groupComplete(setup.formats, group);
          return (
            <fieldset key={group} className="kld-format-group">
              <legend>
                {translate(group)}{" "}
                <small>
                  {chosen}/{rows.length}
                </small>
              </legend>
              <div role="group" aria-label={translate(group)} className="kld-format-grid">
                {rows.map((f) => (
                  <label key={f.id} className="kld-format" title={f.note ? translate(f.note) : undefined} data-entrance="format">
                    <input type="checkbox" checked={setup.formats.includes(f.id)} disabled={busy} onChange={(e) => onChange({ formats: toggleFormat(setup.formats, f.id, e.target.checked) })} />
                    <span>{translate(f.label)}</span>
                    {f.onByDefault ? null : <small className="kld-badge">{translate("Opt-in")}</small>}
                  </label>
                ))}
              </div>
              <button
                type="button"
                className="kld-link-button"
                disabled={busy}
                onClick={() => onChange({ formats: complete ? clearGroup(setup.formats, group) : selectGroup(setup.formats, group) })}
              >
                {complete ? translate("Clear group") : translate("Select group")}
              </button>
            </fieldset>
          );
        })}
        <p className="kld-note">{translate("Opt-in formats use bounded structure validation; full media preview is not implied.")}</p>
      </CompactSection>
      {count === 0 ? (
        <p className="kld-warning-line" role="status">
          {translate("Select at least one supported signature family.")}
        </p>
      ) : null}
    </div>
  );
}
