// What the Results page shows while its code loads, or when it cannot load.
import { Component, type ReactNode } from "react";
import { Loader2 } from "lucide-react";
import { translate } from "../../i18n/translate";
import type { ScanState } from "../../records";

export function ResultsPlaceholder({ scan, visible, failed, onStop }: { scan: ScanState; visible: boolean; failed: boolean; onStop: () => void }) {
  if (!visible) return null;
  const active = scan.state === "scanning" || scan.state === "paused" || scan.state === "cancelling";
  const stop =
    active || scan.source_verifying === true ? (
      <button type="button" className="kld-button" disabled={scan.state === "cancelling"} onClick={onStop}>
        {translate("Stop")}
      </button>
    ) : null;
  return (
    <section className="kld-page kld-results-placeholder" aria-label={translate("Results")} data-session={scan.session}>
      {failed ? (
        <p role="alert">{translate("Results could not load. Close and reopen the application after stopping the scan.")}</p>
      ) : (
        <p role="status">
          <Loader2 size={16} className="kld-spin" aria-hidden="true" />
          {translate("Loading results…")}
        </p>
      )}
      {stop}
    </section>
  );
}

/** Turns a failed load of the page's code into the failed placeholder. */
export class ResultsLoadBoundary extends Component<{ fallback: ReactNode; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}
