// The frame the shell's seven dialogs share: a dimmed backdrop below the
// title bar and a panel with its heading, a close button and the content.
import type { ReactNode } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { X } from "lucide-react";
import { translate } from "../i18n/translate";

export type DialogKey = "settings" | "help" | "continue-deep" | "resume-deep" | "open-cache" | "delete-session" | "replace";

/** The heading and accessible name of a dialog key. */
export function dialogTitles(key: DialogKey, deleteCount = 1): { heading: string; name: string } {
  switch (key) {
    case "continue-deep":
      return { heading: translate("Continue as Deep Scan"), name: translate("Continue as Deep Scan") };
    case "resume-deep":
      return { heading: translate("Resume from checkpoint"), name: translate("Resume Deep Scan") };
    case "replace":
      return { heading: translate("Start a new scan?"), name: translate("Start a new scan") };
    case "open-cache":
      return { heading: translate("Replace current results?"), name: translate("Open saved session") };
    case "delete-session":
      return deleteCount > 1
        ? { heading: translate("Delete {count} sessions?", { count: deleteCount }), name: translate("Delete {count} sessions", { count: deleteCount }) }
        : { heading: translate("Delete session?"), name: translate("Delete session") };
    case "settings":
      return { heading: translate("Settings"), name: translate("Settings") };
    case "help":
      return { heading: translate("About Keldara"), name: translate("About Keldara") };
  }
}

/** Keeps the title bar usable: a press there is not a press on the backdrop. */
export function outsideTitleBar(element: Element): boolean {
  return !element.closest(".kld-titlebar");
}

export function DialogFrame(props: {
  dialogKey: DialogKey;
  deleteCount?: number;
  inert: boolean;
  onClose: () => void;
  children: ReactNode;
}) {
  const { heading, name } = dialogTitles(props.dialogKey, props.deleteCount);
  return (
    <ModalOverlay
      isOpen
      isDismissable={!props.inert}
      isKeyboardDismissDisabled={props.inert}
      shouldCloseOnInteractOutside={outsideTitleBar}
      onOpenChange={(open) => !open && !props.inert && props.onClose()}
      className="kld-backdrop kld-fade-in"
    >
      <Modal className="kld-dialog-panel" data-dialog={props.dialogKey}>
        <Dialog aria-label={name} className="kld-dialog">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              {props.dialogKey === "settings" ? <img src="/favicon.png" width={24} height={24} alt="" /> : null}
              {heading}
            </Heading>
            <button
              type="button"
              className="kld-icon-button"
              aria-label={translate("Close dialog")}
              title={translate("Close dialog")}
              disabled={props.inert}
              onClick={props.onClose}
            >
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <div className="kld-dialog-body">{props.children}</div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
