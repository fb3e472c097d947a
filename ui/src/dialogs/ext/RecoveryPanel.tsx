// "EXT recovery": one whole stream of the admitted observation, read again
// from the source into a new file on another physical disk, its receipt
// checked before it is shown.
import { useRef, useState } from "react";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { windowOp } from "../../bridge";
import { errorText } from "../../errors";
import { translate, translateBackendMessage } from "../../i18n/translate";
import { modeAdmitted, type ExtAdmission, type ExtContentMode } from "./preview";
import { HistoricalCounts, type ExtPanelProps } from "./panelParts";
import { buildRecovery, checkRecoveryReceipt, recoverableSize, type RecoveryReceipt } from "./receipts";
import { outcomeText, recoveryModeText } from "./texts";

const MODES: ExtContentMode[] = ["Current", "DigestVerified", "UnverifiedSalvage"];

export function RecoveryPanel({ sourceId, model, jobs, preview, sessions, working, admission }: ExtPanelProps & { admission: ExtAdmission }) {
  const [mode, setMode] = useState<ExtContentMode | "">("");
  const [digest, setDigest] = useState("");
  const [acknowledged, setAcknowledged] = useState(false);
  const [folder, setFolder] = useState("");
  const [receipt, setReceipt] = useState<RecoveryReceipt | null>(null);
  const [error, setError] = useState("");
  const [choosing, setChoosing] = useState(false);
  const flight = useRef(false);

  const admitted = MODES.filter((m) => modeAdmitted(admission, m));
  const offered = recoverableSize(admission) !== null && admitted.length > 0;
  const request = buildRecovery(admission, { mode, digest, acknowledged });
  const disabled = working || choosing;

  const choose = async () => {
    if (disabled) return;
    setChoosing(true);
    try {
      const picked = await windowOp<unknown>("dialog.open", { directory: true, multiple: false });
      if (typeof picked === "string" && picked !== "") {
        setFolder(picked);
        setReceipt(null);
        setError("");
        setAcknowledged(false);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChoosing(false);
    }
  };
  const recover = () => {
    if (!request || folder === "" || disabled || flight.current) return;
    setReceipt(null);
    setError("");
    setAcknowledged(false);
    flight.current = true;
    const sent = request;
    jobs
      .recover(sourceId, model, sent as unknown as Record<string, unknown>, folder, preview, sessions)
      .then((reply) => setReceipt(checkRecoveryReceipt(reply, model, admission, sent)))
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => {
        flight.current = false;
      });
  };

  return (
    <section className="kld-ext-recovery" aria-label={translate("EXT recovery")}>
      <h4>{translate("EXT recovery")}</h4>
      <p className="kld-note">
        {translate("Full logical stream only, up to 8 MiB. Re-read source independently of preview. Output requires a different physical disk; existing files are never overwritten.")}
      </p>
      {offered ? (
        <div className="kld-ext-form">
          <div className="kld-field">
            <span>{translate("Recovery mode")}</span>
            <DropdownSelect
              accessibleName={translate("Recovery mode")}
              options={[{ value: "", text: translate("Select recovery mode"), disabled: true }, ...admitted.map((m) => ({ value: m, text: recoveryModeText(m) }))]}
              value={mode}
              disabled={disabled}
              onChange={(v) => {
                setMode(v as ExtContentMode);
                setDigest("");
                setReceipt(null);
                setError("");
                setAcknowledged(false);
              }}
            />
          </div>
          {mode === "DigestVerified" ? (
            <>
              <label className="kld-field">
                <span>{translate("Independent full-file SHA-256")}</span>
                <input
                  maxLength={64}
                  spellCheck={false}
                  autoComplete="off"
                  value={digest}
                  disabled={disabled}
                  onChange={(e) => {
                    setDigest(e.target.value);
                    setReceipt(null);
                    setError("");
                    setAcknowledged(false);
                  }}
                />
              </label>
              <p className="kld-note">{translate("Use an independently known digest of the entire original file, not a preview hash.")}</p>
            </>
          ) : null}
          {mode === "UnverifiedSalvage" ? (
            <label className="kld-check">
              <input
                type="checkbox"
                checked={acknowledged}
                disabled={disabled}
                onChange={(e) => {
                  setAcknowledged(e.target.checked);
                  setReceipt(null);
                }}
              />
              <span>{translate("I accept an unverified segment bundle, not a complete recovered file.")}</span>
            </label>
          ) : null}
          <p className="kld-tool-row">
            <button type="button" className="kld-button" disabled={disabled} onClick={() => void choose()}>
              {translate("Choose separate destination")}
            </button>
            {folder !== "" ? (
              <span className="kld-clip" dir="auto" title={folder}>
                {folder}
              </span>
            ) : null}
          </p>
          <button type="button" className="kld-button is-primary" disabled={disabled || request === null || folder === ""} onClick={recover}>
            {translate("Recover to new output")}
          </button>
        </div>
      ) : (
        <p className="kld-note is-warning">{translate("No bounded full-stream recovery mode admitted.")}</p>
      )}
      {error !== "" ? (
        <p className="kld-alert" role="alert">
          {translateBackendMessage(error)}
        </p>
      ) : null}
      {receipt ? <ReceiptView receipt={receipt} /> : null}
    </section>
  );
}

function ReceiptView({ receipt }: { receipt: RecoveryReceipt }) {
  const h = receipt.historical;
  const warn = receipt.outcome === "UnverifiedBundle" || receipt.outcome === "NoContent";
  return (
    <div className="kld-ext-receipt">
      <p className={warn ? "is-warning" : ""}>
        <strong>{outcomeText(receipt.outcome)}</strong>
      </p>
      <dl>
        <dt>{translate("Logical size")}</dt>
        <dd>{receipt.logical_bytes} B</dd>
        <dt>{translate("Returned bytes")}</dt>
        <dd>{receipt.returned_bytes} B</dd>
        {h ? <HistoricalCounts h={h} /> : null}
        {receipt.path !== null ? (
          <>
            <dt>{translate("Published output")}</dt>
            <dd dir="auto" className="kld-clip" title={receipt.path}>
              {receipt.path}
            </dd>
            <dt>{translate("Stored bytes")}</dt>
            <dd>{receipt.stored_bytes} B</dd>
            <dt>{translate("Output SHA-256 (readback)")}</dt>
            <dd className="kld-mono">{receipt.output_sha256}</dd>
          </>
        ) : null}
      </dl>
      {h ? <p className="kld-note">{translate("Historical identity is not established. Missing ranges are not zero-filled.")}</p> : null}
      {receipt.outcome === "UnverifiedBundle" ? (
        <p className="kld-note is-warning">{translate("This is a JSON evidence bundle, not a recovered complete file. Each segment retains its logical offset and observed hash.")}</p>
      ) : null}
      {receipt.outcome === "NoContent" ? <p className="kld-note">{translate("No file was published; the requested historical content did not pass the read gate.")}</p> : null}
    </div>
  );
}
