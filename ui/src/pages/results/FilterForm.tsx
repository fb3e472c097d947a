// The filter form: statuses, file formats, the size, modified and date-taken
// rules; it edits a working copy and applies it on submit.
import { useMemo, useRef, useState } from "react";
import { X } from "lucide-react";
import { translate } from "../../i18n/translate";
import { OPERATORS, STATUSES, UNITS, defaultFilter, filterValid, ruleValidity, toggleStatus, type Operator, type ResultFilter, type Rule, type Unit } from "./filter";

export interface FilterFormProps {
  applied: ResultFilter;
  extensions: readonly string[];
  compare: (a: string, b: string) => number;
  onApply: (f: ResultFilter) => void;
  onClose: () => void;
}

function RuleGroup({ name, title, rule, kind, unit, onChange, onUnit }: { name: string; title: string; rule: Rule; kind: "size" | "date"; unit?: Unit; onChange: (r: Rule) => void; onUnit?: (u: Unit) => void }) {
  const v = ruleValidity(rule, kind, unit);
  const between = rule.operator === "Between";
  const field = (which: "first" | "last", label: string) =>
    kind === "size" ? (
      <input
        className="kld-input"
        inputMode="decimal"
        maxLength={36}
        placeholder="0"
        aria-label={label}
        aria-invalid={which === "first" ? v.firstInvalid : v.lastInvalid}
        value={rule[which]}
        onChange={(e) => onChange({ ...rule, [which]: e.target.value })}
      />
    ) : (
      <input type="date" className="kld-input" aria-label={label} aria-invalid={which === "first" ? v.firstInvalid : v.lastInvalid} value={rule[which]} onChange={(e) => onChange({ ...rule, [which]: e.target.value })} />
    );
  return (
    <div role="group" aria-label={translate(name)} className="kld-filter-rule">
      <h3 title={title}>{translate(name)}</h3>
      <select aria-label={`${translate(name)} · ${translate("Filters")}`} value={rule.operator} onChange={(e) => onChange({ operator: e.target.value as Operator, first: rule.first, last: "" })}>
        {OPERATORS.map((o) => (
          <option key={o} value={o}>
            {o === "Between" ? translate("Between") : o}
          </option>
        ))}
      </select>
      {between ? (
        <>
          {field("first", `${translate(name)} · ${translate("From")}`)}
          <span aria-hidden="true">–</span>
          {field("last", `${translate(name)} · ${translate("To")}`)}
        </>
      ) : (
        field("first", translate(name))
      )}
      {kind === "size" && onUnit ? (
        <select aria-label={translate("Size unit")} value={unit} onChange={(e) => onUnit(e.target.value as Unit)}>
          {UNITS.map((u) => (
            <option key={u} value={u}>
              {translate(u)}
            </option>
          ))}
        </select>
      ) : null}
    </div>
  );
}

function ExtensionPicker({ chosen, all, compare, onChange }: { chosen: string[]; all: readonly string[]; compare: (a: string, b: string) => number; onChange: (list: string[]) => void }) {
  const [text, setText] = useState("");
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const needle = text.trim().replace(/^\./, "").toLocaleLowerCase();
  const options = useMemo(() => {
    const set = new Set([...all, ...chosen]);
    return [...set].sort(compare).filter((e) => !chosen.includes(e) && e.includes(needle));
  }, [all, chosen, compare, needle]);
  const add = (ext: string) => {
    onChange([...chosen, ext]);
    setText("");
    setActive(0);
    field.current?.focus();
  };
  return (
    <div
      className="kld-ext-picker"
      ref={wrap}
      onBlur={(e) => {
        if (!wrap.current?.contains(e.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <h3>{translate("File formats")}</h3>
      <button type="button" aria-pressed={chosen.length === 0} onClick={() => onChange([])}>
        {translate("All")}
      </button>
      {chosen.map((ext) => (
        <span key={ext} className="kld-tag">
          {ext}
          <button type="button" aria-label={translate("Delete {name}", { name: ext })} onClick={() => onChange(chosen.filter((c) => c !== ext))}>
            <X size={12} aria-hidden="true" />
          </button>
        </span>
      ))}
      <input
        ref={field}
        role="combobox"
        className="kld-input"
        aria-label={translate("File formats")}
        aria-expanded={open}
        aria-controls="kld-ext-options"
        placeholder={translate("Search")}
        value={text}
        onFocus={() => setOpen(true)}
        onChange={(e) => {
          setText(e.target.value);
          setOpen(true);
          setActive(0);
        }}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing) return;
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            if (!open) {
              setOpen(true);
              setActive(0);
            } else setActive((a) => Math.min(Math.max(0, options.length - 1), Math.max(0, a + (e.key === "ArrowDown" ? 1 : -1))));
          } else if (e.key === "Enter") {
            e.preventDefault();
            if (open && options[active] !== undefined) add(options[active]);
            else setOpen(true);
          } else if (e.key === "Escape" && open) {
            e.stopPropagation();
            setOpen(false);
          } else if (e.key === "Backspace" && text === "" && chosen.length) onChange(chosen.slice(0, -1));
        }}
      />
      {open ? (
        <ul id="kld-ext-options" role="listbox" aria-label={translate("File formats")} className="kld-listbox">
          {options.length === 0 ? (
            <li role="presentation">{translate("No matching formats")}</li>
          ) : (
            options.map((ext, i) => (
              <li
                key={ext}
                role="option"
                aria-selected={i === active}
                ref={(el) => {
                  if (el && i === active) el.scrollIntoView?.({ block: "nearest" });
                }}
                onPointerMove={() => setActive(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => add(ext)}
              >
                {ext} <span aria-hidden="true">+</span>
              </li>
            ))
          )}
        </ul>
      ) : null}
    </div>
  );
}

export function FilterForm(p: FilterFormProps) {
  const [work, setWork] = useState<ResultFilter>(() => structuredClone(p.applied));
  const valid = filterValid(work);
  return (
    <form
      id="advanced-filters"
      aria-label={translate("Filters")}
      className="kld-filter-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (valid) p.onApply(work);
      }}
    >
      <div className="kld-filter-head">
        <h3>{translate("Status")}</h3>
        <button type="button" className="kld-icon-button" aria-label={translate("Close dialog")} onClick={p.onClose}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
      <div role="group" aria-label={translate("Filter by status")} className="kld-status-tags">
        <button type="button" aria-pressed={work.statuses.length === 0} onClick={() => setWork({ ...work, statuses: [] })}>
          {translate("All statuses")}
        </button>
        {STATUSES.map((s) => (
          <button key={s} type="button" aria-pressed={work.statuses.includes(s)} onClick={() => setWork({ ...work, statuses: toggleStatus(work.statuses, s) })}>
            {translate(s)}
          </button>
        ))}
      </div>
      <ExtensionPicker chosen={work.extensions} all={p.extensions} compare={p.compare} onChange={(extensions) => setWork({ ...work, extensions })} />
      <RuleGroup name="Size" title={translate("Size")} rule={work.size} kind="size" unit={work.unit} onChange={(size) => setWork({ ...work, size })} onUnit={(unit) => setWork({ ...work, unit })} />
      <RuleGroup name="Modified" title={translate("Modified")} rule={work.modified} kind="date" onChange={(modified) => setWork({ ...work, modified })} />
      <RuleGroup
        name="Date taken"
        title={translate("Recovered EXIF dates are camera-local; missing dates stay unknown. Save session to persist metadata.")}
        rule={work.taken}
        kind="date"
        onChange={(taken) => setWork({ ...work, taken })}
      />
      <div className="kld-filter-foot">
        <button type="button" className="kld-button" onClick={() => setWork(defaultFilter())}>
          {translate("Reset")}
        </button>
        <button type="submit" className="kld-button kld-primary" disabled={!valid}>
          {translate("Apply filters")}
        </button>
      </div>
    </form>
  );
}
