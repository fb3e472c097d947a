// "EXT metadata review": reads the ext2/3/4 metadata of one registered RAW
// image as one evidence document, accepts it only whole, and lists what it
// observed. Nothing is written anywhere.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { FileSearch, Loader2, X } from "lucide-react";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { errorText } from "../../errors";
import { translate, translateBackendMessage } from "../../i18n/translate";
import type { Source } from "../../records";
import { windowOp } from "../../bridge";
import { isObject } from "../../decode";
import { acceptReview, partitionIndex, type ExtReviewModel } from "./accept";
import { checkSessionReceipt } from "./receipts";
import { ObservationBrowser } from "./ObservationBrowser";
import type { ExtJobRunner } from "./jobs";
import { useFocusReturn } from "../focusReturn";
import "../tools.css";
import "../health/health.css";

export interface ExtCapabilities {
  preview: boolean;
  sessions: boolean;
}

function scopeText(c: ExtCapabilities): string {
  if (c.preview && c.sessions)
    return "Inspect EXT metadata, preview and explicitly recover from a registered RAW image. Reference sessions require fresh source validation.";
  if (c.preview) return "Inspect EXT metadata and explicitly admitted byte previews in one ordinary RAW image view. No recovery or session saving.";
  return "Inspect EXT2/3/4 metadata in one ordinary RAW image view. No preview, recovery, or session saving. Results are temporary and are not proof of file identity.";
}

export function ExtEvidenceDialog({
  source,
  jobs,
  capabilities,
  working,
  onClose,
}: {
  source: Source;
  jobs: ExtJobRunner;
  capabilities: ExtCapabilities;
  /** An EXT job of this dialog runs (the application's EXT working flag). */
  working: boolean;
  onClose: () => void;
}) {
  useFocusReturn();
  const [view, setView] = useState<"volume" | "partition">("volume");
  const [indexText, setIndexText] = useState("1");
  const [model, setModel] = useState<ExtReviewModel | null>(null);
  const [renewal, setRenewal] = useState(0);
  const [error, setError] = useState("");
  const [stopping, setStopping] = useState(false);
  const [info, setInfo] = useState("");
  const [sessionBusy, setSessionBusy] = useState(false);
  const open = useRef(true);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  const partition = view === "volume" ? null : partitionIndex(indexText);
  const invalid = view === "partition" && partition === null;
  const busy = working || sessionBusy;

  const reset = () => {
    setModel(null);
    setError("");
    setInfo("");
    jobs.discard();
  };

  const read = () => {
    if (busy || invalid || jobs.running) return;
    reset();
    setStopping(false);
    const sent = partition;
    jobs
      .read(source.id, sent)
      .then((answer) => {
        if (!open.current) return;
        try {
          setModel(acceptReview(answer, source.id, sent));
          setRenewal((n) => n + 1);
        } catch (e) {
          jobs.discard();
          throw e;
        }
      })
      .catch((e: unknown) => open.current && setError(errorText(e)));
  };
  const saveSession = async () => {
    if (!model || busy || jobs.running) return;
    setSessionBusy(true);
    setError("");
    setInfo("");
    try {
      const folder = await windowOp<unknown>("dialog.open", { directory: true, multiple: false });
      if (typeof folder !== "string" || folder === "") return;
      const receipt = checkSessionReceipt(await jobs.save(source.id, model, folder, capabilities.preview, capabilities.sessions), model);
      if (open.current) setInfo(translate("EXT reference session saved: {path}", { path: receipt.path }));
    } catch (e) {
      if (open.current) setError(errorText(e));
    } finally {
      if (open.current) setSessionBusy(false);
    }
  };
  const openSession = async () => {
    if (busy || jobs.running) return;
    setSessionBusy(true);
    setError("");
    setInfo("");
    try {
      const path = await windowOp<unknown>("dialog.open", {
        directory: false,
        multiple: false,
        filters: [{ name: translate("EXT reference session"), extensions: ["json"] }],
      });
      if (typeof path !== "string" || path === "") return;
      setModel(null);
      jobs.discard();
      try {
        const answer = await jobs.restore(source.id, path, capabilities.sessions);
        const index = isObject(answer.report) ? answer.report.partition_index : undefined;
        const restored = acceptReview(answer, source.id, typeof index === "number" ? index : null);
        if (!open.current) return;
        setView(index === null ? "volume" : "partition");
        if (typeof index === "number") setIndexText(String(index));
        setModel(restored);
        setRenewal((n) => n + 1);
        setInfo(translate("EXT reference session revalidated"));
      } catch (e) {
        jobs.discard();
        throw e;
      }
    } catch (e) {
      if (open.current) setError(errorText(e));
    } finally {
      if (open.current) setSessionBusy(false);
    }
  };
  const stop = () => {
    setStopping(true);
    jobs.stop();
  };
  const close = () => {
    if (busy || jobs.running) return;
    jobs.discard();
    onClose();
  };

  const heading = translate("EXT metadata review");
  const name = translateBackendMessage(source.name);

  return (
    <ModalOverlay
      isOpen
      isDismissable={!busy}
      isKeyboardDismissDisabled={busy}
      shouldCloseOnInteractOutside={(el) => !el.closest(".kld-titlebar")}
      onOpenChange={(o) => !o && close()}
      className="kld-backdrop ext-evidence-modal kld-fade-in"
    >
      <Modal className="kld-dialog-panel kld-tool-panel" data-tool="ext">
        <Dialog aria-label={heading} className="kld-dialog">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              <FileSearch size={18} aria-hidden="true" />
              {heading}
            </Heading>
            <button
              type="button"
              className="kld-icon-button"
              aria-label={translate("Close dialog")}
              title={translate("Close dialog")}
              disabled={busy}
              autoFocus
              onClick={close}
            >
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <div className="kld-dialog-body kld-tool-body">
            <p className="kld-tool-source">
              <span className="kld-clip" dir="auto" title={name}>
                {name}
              </span>
              <span>{translate("Image only · read only")}</span>
            </p>
            <details>
              <summary>
                {translate("Review scope")} · EXT2 / EXT3 / EXT4
              </summary>
              <p>{translate(scopeText(capabilities))}</p>
            </details>
            <div className="kld-tool-row">
              <div className="kld-field">
                <span>{translate("Image view")}</span>
                <DropdownSelect
                  accessibleName={translate("Image view")}
                  options={[
                    { value: "volume", text: translate("Whole EXT volume") },
                    { value: "partition", text: translate("Table partition") },
                  ]}
                  value={view}
                  disabled={busy}
                  onChange={(v) => {
                    setView(v as "volume" | "partition");
                    reset();
                  }}
                />
              </div>
              {view === "partition" ? (
                <label className="kld-field">
                  <span>{translate("Partition index")}</span>
                  <input
                    inputMode="numeric"
                    value={indexText}
                    disabled={busy}
                    aria-invalid={invalid}
                    onChange={(e) => {
                      setIndexText(e.target.value);
                      reset();
                    }}
                  />
                </label>
              ) : null}
              <button type="button" className="kld-button is-primary" disabled={busy || invalid} onClick={read}>
                {working ? <Loader2 size={14} className="kld-spin" aria-hidden="true" /> : null}
                {working ? translate("Checking EXT evidence…") : translate("Read metadata")}
              </button>
              {working ? (
                <button type="button" className="kld-button" disabled={stopping} onClick={stop}>
                  {stopping ? translate("Stopping…") : translate("Stop")}
                </button>
              ) : null}
            </div>
            {capabilities.sessions ? (
              <div className="kld-ext-sessions">
                <p className="kld-tool-row">
                  <button type="button" className="kld-button" disabled={busy || !model} onClick={() => void saveSession()}>
                    {translate("Save EXT reference session")}
                  </button>
                  <button type="button" className="kld-button" disabled={busy} onClick={() => void openSession()}>
                    {translate("Open EXT reference session")}
                  </button>
                </p>
                <p className="kld-note">
                  {translate("Reference only: no file bytes or live recovery authority. Select the original registered image and a session on a different physical disk.")}
                </p>
                {info !== "" ? (
                  <p className="kld-note" role="status" dir="auto">
                    {info}
                  </p>
                ) : null}
              </div>
            ) : null}
            {invalid ? <p className="kld-note is-warning">{translate("Select a positive partition index")}</p> : null}
            {view === "partition" ? <p className="kld-note">{translate("Use a partition index from the image partition table. No arbitrary offset or partition repair.")}</p> : null}
            {error !== "" ? (
              <p className="kld-alert" role="alert">
                {translateBackendMessage(error)}
              </p>
            ) : null}
            {working ? <progress aria-label={translate("Checking EXT evidence…")} /> : null}
            {model ? (
              <ObservationBrowser
                key={renewal}
                model={model}
                working={busy}
                panel={capabilities.preview ? { sourceId: source.id, model, jobs, preview: capabilities.preview, sessions: capabilities.sessions, working: busy } : null}
              />
            ) : (
              <p className="kld-note">{translate("Read metadata to inspect current and historical observations.")}</p>
            )}
            <div className="kld-dialog-actions">
              <button type="button" className="kld-button" disabled={busy} onClick={close}>
                {translate("Close")}
              </button>
            </div>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
