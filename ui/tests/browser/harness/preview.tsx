// A page that mounts the preview pane and the recovery footer alone, with the
// scan state, rows and flags the test puts in `window.__kldHarness`; or,
// when the test asks for one, a drop-down alone.
import { StrictMode, useEffect, useState } from "react";
import { rowStoreOf } from "../../../src/pages/results/tree";
import { createRoot } from "react-dom/client";
import { defaultScanState, type CandidateRow, type ScanState } from "../../../src/records";
import { PreviewPane } from "../../../src/pages/results/preview/PreviewPane";
import { RecoveryFooter } from "../../../src/pages/results/recovery/RecoveryFooter";
import { useRecovery } from "../../../src/pages/results/recovery/useRecovery";
import { DetailsTab } from "../../../src/pages/results/preview/DetailsTab";
import { useChecks } from "../../../src/pages/results/preview/checks/useChecks";
import { DropdownSelect } from "../../../src/controls/DropdownSelect";
import "../../../src/app.css";

interface Harness {
  scan?: Partial<ScanState>;
  rows: CandidateRow[];
  policy?: string;
  /** Related ids of every candidate, for the Details tab. */
  related?: string[];
  /** When set, the page holds only a drop-down with this many choices, its top this far down. */
  dropdown?: { count: number; top: number };
}

declare global {
  interface Window {
    __kldHarness: Harness;
    __kldSetScan: (scan: Partial<ScanState>) => void;
  }
}

function Dropdown({ count, top }: { count: number; top: number }) {
  const options = Array.from({ length: count }, (_, i) => ({ value: String(i), text: `Choice ${i + 1}` }));
  const [value, setValue] = useState("0");
  return (
    <main style={{ position: "absolute", top, left: 40 }}>
      <DropdownSelect accessibleName="Choice" options={options} value={value} onChange={setValue} />
    </main>
  );
}

function App() {
  const h = window.__kldHarness;
  const [scan, setScan] = useState<ScanState>({ ...defaultScanState(), session: 1, state: "completed", ...h.scan });
  const [selected, setSelected] = useState<string | null>(null);
  const [list] = useState(() => rowStoreOf(h.rows).list());
  const [shown, setShown] = useState(true);
  const [notes, setNotes] = useState<string[]>([]);
  useEffect(() => {
    window.__kldSetScan = (over) => setScan((s) => ({ ...s, ...over }));
  }, []);
  const recovery = useRecovery({ scan, pageBusy: false, previewLoading: false, notify: (t) => setNotes((n) => [...n, t]) });
  const candidate = h.rows.find((r) => r.id === selected) ?? null;
  const checks = useChecks({ scan, selected: candidate, galleryEpoch: 0, notify: (t) => setNotes((n) => [...n, t]) });
  const running = recovery.running !== null || checks.running !== null;
  const flags = { pageBusy: running, previewing: false, operationRunning: running, cacheBusy: scan.cache_busy, scanState: scan.state, sourceBlocked: scan.source_blocked };
  const byId = new Map(h.rows.map((r) => [r.id, r]));
  return (
    <main style={{ display: "grid", gridTemplateColumns: "240px 420px", gridTemplateRows: "560px auto", height: "100vh" }}>
      <nav aria-label="Files">
        <ul>
          {h.rows.map((r) => (
            <li key={r.id}>
              <button type="button" aria-pressed={selected === r.id} onClick={() => setSelected(r.id)}>
                {r.name}
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <PreviewPane
        scan={scan}
        candidate={candidate}
        visible
        shown={shown}
        onShownChange={setShown}
        suspended={running || recovery.gateOpen}
        operationRunning={running}
        pageBusy={running || recovery.gateOpen}
        galleryPolicy={h.policy ?? "balanced"}
        galleryEpoch={0}
        details={
          candidate ? (
            <DetailsTab
              candidate={candidate}
              scan={scan}
              visible
              checks={checks}
              flags={flags}
              suspended={false}
              relation={h.related ? { label: "Same physical start", ids: h.related } : null}
              embedded={[]}
              rows={byId}
              onOpenRelated={setSelected}
              destinationChosen={recovery.destination !== ""}
              extracting={recovery.running === "embedded"}
              onExtractJpeg={(c) => recovery.start("embedded", [c], "jpeg")}
            />
          ) : undefined
        }
      />
      <div style={{ gridColumn: "1 / 3" }}>
        <RecoveryFooter
          recovery={recovery}
          rows={list}
          checked={new Set(h.rows.map((r) => r.id))}
          viewIds={new Set(h.rows.map((r) => r.id))}
          onClearChecked={() => {}}
          operationRunning={running}
          pageBusy={running || recovery.gateOpen}
          previewLoading={false}
          inspecting={false}
          recovering={scan.recovering}
          cacheBusy={scan.cache_busy}
        />
        <ul aria-label="Messages">
          {notes.map((n, i) => (
            <li key={i}>{n}</li>
          ))}
        </ul>
      </div>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    {window.__kldHarness.dropdown ? <Dropdown {...window.__kldHarness.dropdown} /> : <App />}
  </StrictMode>,
);
