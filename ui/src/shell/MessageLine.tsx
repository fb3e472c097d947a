// The workspace's one message line: the newest text wins, no queue, no timer.
import { Info } from "lucide-react";
import { translate, translateBackendMessage } from "../i18n/translate";

export function MessageLine({ message, cacheStatus, floating, onDismiss }: { message: string; cacheStatus: string; floating: boolean; onDismiss: () => void }) {
  const cls = `kld-message${floating ? " is-floating" : ""}`;
  if (message !== "") {
    return (
      <div className={cls} role="status">
        <Info size={16} aria-hidden="true" />
        <span className="kld-message-text">{translateBackendMessage(message)}</span>
        <button type="button" className="kld-button" onClick={onDismiss}>
          {translate("Dismiss")}
        </button>
      </div>
    );
  }
  if (cacheStatus !== "") {
    return (
      <div className={cls} role="status">
        <Info size={16} aria-hidden="true" />
        <span className="kld-message-text">{translateBackendMessage(cacheStatus)}</span>
      </div>
    );
  }
  return <div className="kld-message-empty" role="status" />;
}
