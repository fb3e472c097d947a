// The close confirmation and the "Closing safely" wait, above every other dialog.
import { useId } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Loader2, TriangleAlert } from "lucide-react";
import { translate } from "../i18n/translate";
import type { ClosePhase } from "./closeFlow";

export function ExitDialog(props: { phase: ClosePhase; scanActive: boolean; recovering: boolean; onConfirm: () => void; onDismiss: () => void }) {
  const messageId = useId();
  if (props.phase !== "confirm" && props.phase !== "waiting") return null;
  const confirm = props.phase === "confirm";
  const heading = confirm ? translate("Close Keldara?") : translate("Closing safely");
  const message = !confirm
    ? translate("Waiting for pending operations and file writes to finish. The app will close automatically.")
    : props.scanActive
      ? translate("A scan is in progress. Stop the scan and finish any pending cache writes before closing?")
      : props.recovering
        ? translate("Recovery is in progress. Wait for the recovered files to finish writing, then close?")
        : translate("An operation is still running. Wait for it to finish, then close?");
  return (
    <ModalOverlay
      isOpen
      isDismissable
      shouldCloseOnInteractOutside={(el) => !el.closest(".kld-titlebar")}
      onOpenChange={(open) => !open && props.onDismiss()}
      className="kld-backdrop kld-exit-backdrop"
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
                  {props.scanActive ? translate("Stop & exit") : translate("Finish & exit")}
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
