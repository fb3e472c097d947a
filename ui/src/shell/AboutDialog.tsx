// The About dialog's content: the product, the maker and the support links.
import { useRef, useState } from "react";
import { Copy, Download, ExternalLink, Globe, HandCoins, LayoutGrid } from "lucide-react";
import { hasBridge } from "../bridge";
import { openProjectLink, type ProjectLink } from "../commands";
import transferCode from "../assets/donation-qr.png";
// The maker's data and the four link addresses; the program's
// open_project_link is built from the same table.
import deployment from "../deployment.json";
import { translate } from "../i18n/translate";
import { PRODUCT, VERSION } from "./TitleBar";

function LinkRow({ kind, label, icon }: { kind: ProjectLink; label: string; icon: React.ReactNode }) {
  const [failed, setFailed] = useState(false);
  const address = deployment.links[kind];
  return (
    <li className="kld-about-link">
      <a
        href={address}
        target="_blank"
        rel="noreferrer noopener"
        onClick={(event) => {
          if (!hasBridge()) return;
          event.preventDefault();
          setFailed(false);
          openProjectLink(kind).catch(() => setFailed(true));
        }}
      >
        <span aria-hidden="true">{icon}</span>
        <span>{label}</span>
        <small>{address}</small>
        <ExternalLink size={12} aria-hidden="true" />
      </a>
      {failed ? <p className="kld-link-failed">{translate("Could not open link. Copy the address into your browser.")}</p> : null}
    </li>
  );
}

function ReadOnlyField({ label, value, inputRef }: { label: string; value: string; inputRef?: React.Ref<HTMLInputElement> }) {
  return (
    <label className="kld-field">
      <span>{label}</span>
      <input ref={inputRef} readOnly value={value} onFocus={(e) => e.currentTarget.select()} />
    </label>
  );
}

export function AboutDialog({ onDone }: { onDone: () => void }) {
  const [copyStatus, setCopyStatus] = useState<"" | "copied" | "select">("");
  const account = useRef<HTMLInputElement>(null);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(deployment.account);
      setCopyStatus("copied");
    } catch {
      account.current?.focus();
      account.current?.select();
      setCopyStatus("select");
    }
  };
  return (
    <div className="kld-about">
      <div className="kld-about-head">
        <img src="/favicon.png" width={58} height={58} alt="" />
        <div>
          <strong>{PRODUCT}</strong>
          <div>
            {translate("Version")} {VERSION}
          </div>
        </div>
      </div>
      <section aria-label={translate("Author & contact")}>
        <h3>{translate("Author & contact")}</h3>
        <dl>
          <dt>{translate("Author")}</dt>
          <dd>{deployment.maker}</dd>
          <dt>{translate("Phone")}</dt>
          <dd>{deployment.phone}</dd>
        </dl>
        <ul>
          <LinkRow kind="website" label={translate("Website")} icon={<Globe size={16} />} />
        </ul>
      </section>
      <section aria-label={translate("Application & products")}>
        <h3>{translate("Application & products")}</h3>
        <ul>
          <LinkRow kind="download" label={translate("Download application")} icon={<Download size={16} />} />
          <LinkRow kind="products" label={translate("More products")} icon={<LayoutGrid size={16} />} />
        </ul>
      </section>
      <section aria-label={translate("Support development")}>
        <h3>{translate("Support development")}</h3>
        <div className="kld-bank">
          <h4>{translate("Bank transfer")}</h4>
          <ReadOnlyField label={translate("Bank name")} value={deployment.bank} />
          <div className="kld-account">
            <ReadOnlyField label={translate("Account number")} value={deployment.account} inputRef={account} />
            <button type="button" className="kld-icon-button" title={translate("Copy account number")} aria-label={translate("Copy account number")} onClick={() => void copy()}>
              <Copy size={14} aria-hidden="true" />
            </button>
          </div>
          <ReadOnlyField label={translate("Account holder")} value={deployment.holder} />
        </div>
        <ul>
          <LinkRow kind="paypal" label={translate("Donate via PayPal")} icon={<HandCoins size={16} />} />
        </ul>
        <figure className="kld-transfer-code">
          <img className="kld-transfer-picture" src={transferCode} width={700} height={700} alt={translate("Scan to transfer")} />
          <figcaption>
            {translate(deployment.scheme)} · {deployment.bank} · {translate("Scan to transfer")}
          </figcaption>
        </figure>
        <p className="kld-copy-status" role="status" aria-live="polite">
          {copyStatus === "copied" ? translate("Account number copied") : copyStatus === "select" ? translate("Select and copy the account number") : ""}
        </p>
      </section>
      <div className="kld-dialog-actions">
        <button type="button" className="kld-button is-primary" onClick={onDone}>
          {translate("Done")}
        </button>
      </div>
    </div>
  );
}
