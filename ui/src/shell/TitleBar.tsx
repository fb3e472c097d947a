// The window's own title bar: brand, support link, About, Settings, the
// language picker and the three window buttons.
import { Copy, ExternalLink, Info, Minus, Settings, Square, X } from "lucide-react";
import { hasBridge } from "../bridge";
import { errorText, openProjectLink } from "../commands";
import deployment from "../deployment.json";
import { LanguagePicker } from "../i18n/LanguagePicker";
import { translate } from "../i18n/translate";
import { minimizeWindow, onDragPress, toggleMaximize } from "./windowOps";

export const PRODUCT = "Keldara";
export const VERSION = __KLD_VERSION__;

export interface TitleBarProps {
  maximized: boolean;
  settingsLocked: boolean;
  closeDisabled: boolean;
  onAbout: () => void;
  onSettings: () => void;
  onToggled: () => void;
  onClose: () => void;
  notify: (text: string) => void;
}

export function TitleBar(p: TitleBarProps) {
  const website = deployment.links.website;
  const run = (op: () => Promise<unknown>, after?: () => void) => {
    if (!hasBridge()) return;
    op().then(
      () => after?.(),
      (error: unknown) => p.notify(errorText(error)),
    );
  };
  const maxLabel = p.maximized ? translate("Restore window") : translate("Maximize");
  return (
    // Stays usable (not made inert) while a dialog is open below it.
    <header className="kld-titlebar" data-kld-drag-region data-react-aria-top-layer="" onMouseDown={onDragPress}>
      <div className="kld-brand" data-kld-drag-region>
        <img className="kld-logo" src="/favicon.png" width={28} height={28} alt="" draggable={false} />
        <h1 className="kld-product" data-kld-drag-region>
          {PRODUCT}
        </h1>
        <span className="kld-version" data-kld-drag-region>
          v{VERSION}
        </span>
      </div>
      <div className="kld-titlebar-fill" data-kld-drag-region />
      <div className="kld-support">
        <span>{translate("Support by:")}</span>
        <a
          href={website}
          target="_blank"
          rel="noreferrer noopener"
          onClick={(event) => {
            if (!hasBridge()) return;
            event.preventDefault();
            openProjectLink("website").catch((error: unknown) => p.notify(errorText(error)));
          }}
        >
          {website.replace(/^https?:\/\//, "").replace(/\/$/, "")}
          <ExternalLink size={12} aria-hidden="true" />
        </a>
      </div>
      <div className="kld-titlebar-controls">
        <button type="button" className="kld-tb-button" title={translate("About & support")} aria-label={translate("About & support")} onClick={p.onAbout}>
          <Info size={16} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="kld-tb-button"
          title={translate("Settings")}
          aria-label={translate("Settings")}
          disabled={p.settingsLocked}
          onClick={p.onSettings}
        >
          <Settings size={16} aria-hidden="true" />
        </button>
        <span className="kld-divider" aria-hidden="true" />
        <LanguagePicker disabled={p.settingsLocked} />
        <span className="kld-divider" aria-hidden="true" />
        <button type="button" className="kld-tb-button" title={translate("Minimize")} aria-label={translate("Minimize")} onClick={() => run(minimizeWindow)}>
          <Minus size={16} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="kld-tb-button"
          title={translate("Maximize or restore")}
          aria-label={maxLabel}
          onClick={() => run(toggleMaximize, p.onToggled)}
        >
          {p.maximized ? <Copy size={14} aria-hidden="true" /> : <Square size={14} aria-hidden="true" />}
        </button>
        <button
          type="button"
          className="kld-tb-button kld-close"
          title={translate("Close")}
          aria-label={translate("Close")}
          disabled={p.closeDisabled}
          onClick={p.onClose}
        >
          <X size={16} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
