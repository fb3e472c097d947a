// The storage tools: a button that opens a panel of the offered tools in
// their two groups, each enabled when the visible selection qualifies.
import { useEffect, useRef, useState } from "react";
import { Activity, ChevronDown, Copy, FileSearch, SearchCode, Wrench } from "lucide-react";
import { translate } from "../../i18n/translate";
import type { Source } from "../../records";
import { toolGroups, toolOffered, toolQualifies, type ToolKind, type ToolOffers } from "./model";

const icons: Record<ToolKind, typeof Activity> = { health: Activity, ext: FileSearch, lost: SearchCode, imaging: Copy };

export function StorageToolsMenu(props: { offers: ToolOffers; selection: Source | null; busy: boolean; onTool: (kind: ToolKind) => void }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const groups = toolGroups
    .map((g) => ({ ...g, entries: g.entries.filter((e) => toolOffered(e.kind, props.offers)) }))
    .filter((g) => g.entries.length > 0);

  useEffect(() => {
    if (props.busy) setOpen(false);
  }, [props.busy]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [open]);

  if (groups.length === 0) return null;
  return (
    <div
      className="kld-tools"
      ref={root}
      onKeyDown={(e) => {
        if (e.key === "Escape" && open) {
          e.stopPropagation();
          setOpen(false);
          button.current?.focus();
        }
      }}
      onBlur={(e) => {
        if (open && e.relatedTarget instanceof Node && !root.current?.contains(e.relatedTarget)) setOpen(false);
      }}
    >
      <button
        ref={button}
        type="button"
        className="kld-button"
        aria-expanded={open}
        aria-controls={open ? "kld-tools-panel" : undefined}
        disabled={props.busy}
        onClick={() => setOpen((o) => !o)}
      >
        <Wrench size={16} aria-hidden="true" />
        {translate("Storage tools")}
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {open ? (
        <div className="kld-tools-panel kld-fade-in" id="kld-tools-panel">
          {props.selection === null ? <p className="kld-tools-hint">{translate("Select a source to use these tools.")}</p> : null}
          {groups.map((g) => {
            const name = translate(g.group);
            const headingId = `kld-tools-${g.group.replace(/\W+/g, "-")}`;
            return (
              <div key={g.group} role="group" aria-labelledby={headingId} className="kld-tools-group">
                <div className="kld-tools-heading" id={headingId}>
                  {name}
                </div>
                {g.entries.map((e) => {
                  const Icon = icons[e.kind];
                  return (
                    <button
                      key={e.kind}
                      type="button"
                      className="kld-tools-entry"
                      disabled={props.busy || !toolQualifies(e.kind, props.selection)}
                      onClick={() => {
                        setOpen(false);
                        props.onTool(e.kind);
                      }}
                    >
                      <Icon size={16} aria-hidden="true" />
                      {translate(e.label)}
                    </button>
                  );
                })}
              </div>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}
