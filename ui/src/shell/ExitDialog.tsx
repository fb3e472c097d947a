// The close confirmation and the "Closing safely" wait, above every other dialog.
import { useId, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Loader2, TriangleAlert } from "lucide-react";
import { translate } from "../i18n/translate";
import type { ClosePhase } from "./closeFlow";

interface ExitDialogProps {
  phase: ClosePhase;
  scanActive: boolean;
  recovering: boolean;
  onConfirm: () => void;
  onDismiss: () => void;
}

export function ExitDialog(props: ExitDialogProps) {
  if (props.phase !== "confirm" && props.phase !== "waiting") return null;
  return <ExitPanel {...props} />;
}

// Drawn while a close is handled. The question names the work that was
// running when it was asked: a scan that ends meanwhile does not turn it into
// "an operation is still running".
function ExitPanel(props: ExitDialogProps) {
  const messageId = useId();
  const [work] = useState<"scan" | "recovery" | "other">(() => (props.scanActive ? "scan" : props.recovering ? "recovery" : "other"));
  const confirm = props.phase === "confirm";
  const heading = confirm ? translate("Close Keldara?") : translate("Closing safely");
  const message = !confirm
    ? translate("Waiting for pending operations and file writes to finish. The app will close automatically.")
    : work === "scan"
      ? translate("A scan is in progress. Stop the scan and finish any pending cache writes before closing?")
      : work === "recovery"
        ? translate("Recovery is in progress. Wait for the recovered files to finish writing, then close?")
        : translate("An operation is still running. Wait for it to finish, then close?");
  return (
    <ModalOverlay
      isOpen
      isDismissable
      shouldCloseOnInteractOutside={(el) => !el.closest(".kld-titlebar")}
      onOpenChange={(open) => !open && props.onDismiss()}
      className="kld-backdrop kld-exit-backdrop kld-fade-in"
    >
      <Modal className="kld-dialog-panel kld-exit-panel">
        <Dialog role="alertdialog" aria-describedby={messageId} className="kld-dialog">
          <div className="kld-exit-icon" aria-hidden="true">
            {confirm ? <TriangleAlert size={28} /> : <Loader2 size={28} className="kld-spin" />}
          </div>
          <Heading slot="title" level={2} className="kld-dialog-heading">
            {heading}
          </Heading>
          <p id={messageId}>{message}</p>
          <div className="kld-dialog-actions">
            {confirm ? (
              <>
                <button type="button" className="kld-button" autoFocus onClick={props.onDismiss}>
                  {translate("Cancel")}
                </button>
                <button type="button" className="kld-button is-primary" onClick={props.onConfirm}>
                  {work === "scan" ? translate("Stop & exit") : translate("Finish & exit")}
                </button>
              </>
            ) : (
              <button type="button" className="kld-button" autoFocus onClick={props.onDismiss}>
                {translate("Keep open")}
              </button>
            )}
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
