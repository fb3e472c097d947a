// The settings: where sessions are kept and whether they save by
// themselves, the thumbnail settings, and the completion notifications.
import { Switch } from "react-aria-components";
import { FolderOpen, Lock, RotateCcw, Zap } from "lucide-react";
import { CompactSection } from "../../controls/CompactSection";
import "../tools.css";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { displayPath, translate, translateBackendMessage } from "../../i18n/translate";
import type { CacheSettings } from "../../records";

export interface GallerySettings {
  enabled: boolean;
  size: 160 | 256 | 512;
  policy: "cache" | "balanced" | "interactive" | "off";
  cacheMb: 64 | 128 | 256 | 512;
}

export const defaultGallery = (): GallerySettings => ({ enabled: true, size: 256, policy: "balanced", cacheMb: 128 });

function Toggle(props: { label: string; on: boolean; disabled: boolean; busy?: boolean; onChange: (on: boolean) => void }) {
  return (
    <Switch className="kld-switch" isSelected={props.on} isDisabled={props.disabled} onChange={props.onChange} aria-busy={props.busy || undefined}>
      <span className="kld-switch-track" aria-hidden="true">
        <span className="kld-switch-thumb" />
      </span>
      {translate(props.label)}
    </Switch>
  );
}

export function SettingsContent(props: {
  locked: boolean;
  operationBusy: boolean;
  settings: CacheSettings | null;
  settingsError: string;
  pendingAutosave: boolean | null;
  gallery: GallerySettings;
  notifications: boolean;
  onBrowse: () => void;
  onDefault: () => void;
  onAutosave: (on: boolean) => void;
  onGallery: (next: GallerySettings) => void;
  onNotifications: (on: boolean) => void;
  onDone: () => void;
}) {
  const s = props.settings;
  const storageOff = props.locked || props.operationBusy || props.pendingAutosave !== null || s === null;
  const autosave = props.pendingAutosave ?? s?.autosave ?? true;
  const g = props.gallery;
  const set = (over: Partial<GallerySettings>) => props.onGallery({ ...g, ...over });
  return (
    <div className="kld-confirm kld-settings">
      {props.locked ? (
        <p className="kld-note">
          <Lock size={16} aria-hidden="true" />
          {translate("Settings are read-only until the scan ends.")}
        </p>
      ) : null}
      <section aria-label={translate("Storage")} className="kld-settings-group" data-entrance="settings-group">
        <h3>{translate("Storage")}</h3>
        <div className="kld-tool-row">
          <span>{translate("Cache folder")}</span>
          <span className="kld-clip" dir="auto" title={s ? s.folder : undefined}>
            {s ? displayPath(s.folder) : translate("Resolving user cache folder…")}
          </span>
          <span className="kld-spacer" />
          <button type="button" className="kld-button" disabled={storageOff} onClick={props.onBrowse}>
            <FolderOpen size={16} aria-hidden="true" />
            {translate("Browse")}
          </button>
          <button type="button" className="kld-button" disabled={storageOff} onClick={props.onDefault}>
            <RotateCcw size={16} aria-hidden="true" />
            {translate("Use default folder")}
          </button>
        </div>
        <Toggle label="Auto-save scan sessions" on={autosave} disabled={storageOff} busy={props.pendingAutosave !== null} onChange={props.onAutosave} />
        {s?.warning ? <p className="kld-warning-line">{translateBackendMessage(s.warning)}</p> : null}
        {props.settingsError ? (
          <p className="kld-dialog-error" role="alert">
            {translateBackendMessage(props.settingsError)}
          </p>
        ) : null}
      </section>
      <section aria-label={translate("Photo gallery & preview")} className="kld-settings-group" data-entrance="settings-group">
        <h3>{translate("Photo gallery & preview")}</h3>
        <Toggle label="Show thumbnails in Grid view" on={g.enabled} disabled={props.locked} onChange={(enabled) => set({ enabled })} />
        <div className="kld-field">
          <span>{translate("Thumbnail size")}</span>
          <DropdownSelect
            accessibleName={translate("Thumbnail size")}
            disabled={props.locked}
            value={String(g.size)}
            options={[
              { value: "160", text: translate("Small") },
              { value: "256", text: translate("Medium") },
              { value: "512", text: translate("Large") },
            ]}
            onChange={(v) => set({ size: Number(v) as GallerySettings["size"] })}
          />
        </div>
      </section>
      <CompactSection icon={<Zap size={16} />} title="Advanced performance" note={translate("Thumbnail settings")}>
        <div className="kld-tool-fields">
          <div className="kld-field">
            <span>{translate("During scan")}</span>
            <DropdownSelect
              accessibleName={translate("During scan")}
              disabled={props.locked}
              value={g.policy}
              options={[
                { value: "cache", text: translate("Cache only (fastest scan)") },
                { value: "balanced", text: translate("Balanced") },
                { value: "interactive", text: translate("Prioritize browsing") },
                { value: "off", text: translate("Disable thumbnails") },
              ]}
              onChange={(v) => set({ policy: v as GallerySettings["policy"] })}
            />
          </div>
          <div className="kld-field">
            <span>{translate("Thumbnail RAM cache")}</span>
            <DropdownSelect
              accessibleName={translate("Thumbnail RAM cache")}
              disabled={props.locked}
              value={String(g.cacheMb)}
              options={[64, 128, 256, 512].map((n) => ({ value: String(n), text: `${n} MiB` }))}
              onChange={(v) => set({ cacheMb: Number(v) as GallerySettings["cacheMb"] })}
            />
          </div>
        </div>
      </CompactSection>
      <section aria-label={translate("Notifications")} className="kld-settings-group" data-entrance="settings-group">
        <h3>{translate("Notifications")}</h3>
        <Toggle label="Scan & recovery completion sound and notifications" on={props.notifications} disabled={props.locked} onChange={props.onNotifications} />
      </section>
      <div className="kld-dialog-actions">
        <button type="button" className="kld-button is-primary" onClick={props.onDone}>
          {translate("Done")}
        </button>
      </div>
    </div>
  );
}
