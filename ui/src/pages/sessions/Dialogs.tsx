// The dialogs of saved sessions: the open confirmation, the deletion, and
// the busy overlay while a session opens.
import { useEffect, useRef } from "react";
import { Modal, ModalOverlay } from "react-aria-components";
import { Loader2, Trash2 } from "lucide-react";
import { displayPath, formatBytes, formatCount, translate, translateBackendMessage } from "../../i18n/translate";
import type { SavedSessionRow } from "../../records";
import { fileName } from "./model";

export function OpenCacheContent(props: { path: string; blocked: boolean; onCancel: () => void; onOpen: () => void }) {
  return (
    <div className="kld-confirm">
      <p>
        {translate(
          "Opening a valid saved session replaces the current results and checks. If the source cannot be verified, the session opens as metadata only. A cancelled or invalid import keeps the previous results.",
        )}
      </p>
      <p className="kld-clip" dir="auto" title={displayPath(props.path)}>
        {displayPath(props.path)}
      </p>
      <div className="kld-dialog-actions">
        <button type="button" className="kld-button" onClick={props.onCancel}>
          {translate("Cancel")}
        </button>
        <button type="button" className="kld-button is-primary" disabled={props.blocked} onClick={props.onOpen}>
          {translate("Open session")}
        </button>
      </div>
    </div>
  );
}

export function DeleteSessionContent(props: {
  targets: SavedSessionRow[];
  failures: Map<string, string>;
  deleting: boolean;
  disabled: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancel.current?.focus();
  }, []);
  const many = props.targets.length > 1;
  const total = props.targets.reduce((sum, t) => sum + t.bytes, 0);
  return (
    <div className="kld-confirm">
      {many ? (
        <p>
          {translate("Total size")}: {formatBytes(total)}
        </p>
      ) : null}
      <ul className="kld-delete-list">
        {props.targets.map((t) => (
          <li key={t.path}>
            <span className="kld-clip" dir="auto" title={displayPath(t.path)}>
              {t.name}
            </span>{" "}
            <span className="kld-num">{formatBytes(t.bytes)}</span>
            {props.failures.has(t.path) ? (
              <p className="kld-dialog-error" role="alert">
                {translateBackendMessage(props.failures.get(t.path)!)}
              </p>
            ) : null}
          </li>
        ))}
      </ul>
      <div className="kld-dialog-actions">
        <button type="button" ref={cancel} className="kld-button" disabled={props.deleting} onClick={props.onCancel}>
          {translate("Cancel")}
        </button>
        <button type="button" className="kld-button is-danger" disabled={props.disabled || props.deleting} onClick={props.onConfirm}>
          {props.deleting ? (
            <>
              <Loader2 className="kld-spin" size={16} aria-hidden="true" />
              {many ? translate("Deleting sessions…") : translate("Deleting session…")}
            </>
          ) : (
            <>
              <Trash2 size={16} aria-hidden="true" />
              {many ? translate("Delete {count} sessions", { count: props.targets.length }) : translate("Delete session")}
            </>
          )}
        </button>
      </div>
    </div>
  );
}

export function SessionOpeningOverlay(props: { path: string; stopping: boolean; target: number | null; loaded: number; available: number; onCancel: () => void }) {
  const name = displayPath(fileName(props.path));
  const max = Math.max(1, props.available);
  return (
    <ModalOverlay isOpen isDismissable={false} isKeyboardDismissDisabled className="kld-backdrop kld-fade-in">
      <Modal className="kld-dialog-panel">
        <div role="dialog" aria-modal="true" aria-label={translate("Open session")} aria-busy="true" className="kld-dialog">
          <div className="kld-dialog-body kld-confirm">
            <h2 className="kld-dialog-heading">
              <Loader2 className="kld-spin" size={18} aria-hidden="true" />
              {props.stopping ? translate("Stopping…") : translate("Loading results…")}
            </h2>
            <p className="kld-clip" dir="auto" title={displayPath(props.path)}>
              {name}
            </p>
            {props.target !== null ? (
              <>
                <p role="status">
                  {formatCount(props.loaded)} / {formatCount(props.available)}
                </p>
                <progress value={Math.min(props.loaded, max)} max={max} aria-label={translate("Loading results…")} />
              </>
            ) : (
              <progress aria-label={translate("Loading results…")} />
            )}
            <div className="kld-dialog-actions">
              <button type="button" className="kld-button" autoFocus disabled={props.stopping} onClick={props.onCancel}>
                {props.stopping ? translate("Stopping…") : translate("Cancel")}
              </button>
            </div>
          </div>
        </div>
      </Modal>
    </ModalOverlay>
  );
}
