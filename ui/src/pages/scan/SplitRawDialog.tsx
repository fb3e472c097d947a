// The Split RAW dialog: the first segment's path, the expected segment count
// and total size, verified by the program before the set is registered.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { FolderOpen, Loader2, ShieldCheck, X } from "lucide-react";
import { displayPath, translate, translateBackendMessage } from "../../i18n/translate";
import { splitRequest } from "./model";

export function SplitRawDialog(props: {
  path: string;
  verifying: boolean;
  error: string;
  onSubmit: (count: number, expectedSize: string | null) => void;
  onStop: () => void;
  onClose: () => void;
}) {
  const [count, setCount] = useState("");
  const [size, setSize] = useState("");
  const [stopping, setStopping] = useState(false);
  const countField = useRef<HTMLInputElement>(null);
  const request = splitRequest(count, size);
  const { verifying } = props;

  useEffect(() => {
    if (!verifying) setStopping(false);
  }, [verifying]);
  useEffect(() => {
    countField.current?.focus();
  }, []);

  const secondary = () => {
    if (verifying) {
      if (stopping) return;
      setStopping(true);
      props.onStop();
    } else props.onClose();
  };
  // Escape is the secondary button's, also while focus has left the dialog
  // (the disabled fields and buttons of a verification drop it).
  const onEscape = useRef(secondary);
  onEscape.current = secondary;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onEscape.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  const heading = translate("Open Split RAW image");
  const path = displayPath(props.path);
  return (
    <ModalOverlay
      isOpen
      isDismissable={!verifying}
      isKeyboardDismissDisabled
      shouldCloseOnInteractOutside={(el) => !el.closest(".kld-titlebar")}
      onOpenChange={(o) => !o && !verifying && props.onClose()}
      className="kld-backdrop kld-fade-in"
    >
      <Modal className="kld-dialog-panel" data-dialog="split-raw">
        <Dialog aria-label={heading} className="kld-dialog">
          <div className="kld-dialog-keys">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              {heading}
            </Heading>
            <button type="button" className="kld-icon-button" aria-label={translate("Close dialog")} title={translate("Close dialog")} disabled={verifying} onClick={props.onClose}>
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <div className="kld-dialog-body">
            <div className="kld-split-path">
              <FolderOpen size={16} aria-hidden="true" />
              <span>{translate("First segment (.001)")}</span>
              <span className="kld-clip" dir="auto" title={path}>
                {path}
              </span>
            </div>
            <form
              className="kld-split-form"
              onSubmit={(e) => {
                e.preventDefault();
                if (request && !verifying) props.onSubmit(request.count, request.expectedSize);
              }}
            >
              <label className="kld-field">
                <span>{translate("Expected segment count")}</span>
                <input
                  ref={countField}
                  inputMode="numeric"
                  maxLength={3}
                  placeholder={translate("2–999")}
                  value={count}
                  disabled={verifying}
                  onChange={(e) => setCount(e.target.value)}
                />
              </label>
              <label className="kld-field">
                <span>{translate("Expected total size in bytes (optional)")}</span>
                <input
                  inputMode="numeric"
                  maxLength={20}
                  placeholder={translate("Exact acquisition size")}
                  value={size}
                  disabled={verifying}
                  onChange={(e) => setSize(e.target.value)}
                />
              </label>
              <p className="kld-note">
                <ShieldCheck size={16} aria-hidden="true" />
                {translate(
                  "Use the acquisition record, not a guessed file count. Count alone cannot detect a truncated final segment. Total size must be a multiple of 512 bytes.",
                )}
              </p>
              {props.error ? (
                <p className="kld-dialog-error" role="alert">
                  {translateBackendMessage(props.error)}
                </p>
              ) : null}
              <p className="kld-dialog-status" role="status">
                {verifying ? (
                  <>
                    <Loader2 className="kld-spin" size={14} aria-hidden="true" />
                    {stopping ? translate("Stopping") : translate("Verifying source")}
                  </>
                ) : null}
              </p>
              <div className="kld-dialog-actions">
                <button type="button" className="kld-button" disabled={verifying && stopping} onClick={secondary}>
                  {verifying ? translate("Stop") : translate("Cancel")}
                </button>
                <button type="submit" className="kld-button is-primary" disabled={!request || verifying}>
                  {translate("Verify and open")}
                </button>
              </div>
            </form>
          </div>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
