// The navigation column: Scan, Results and Sessions.
import { FolderOpen, ListChecks, PanelLeftClose, PanelLeftOpen, ScanSearch } from "lucide-react";
import { translate } from "../i18n/translate";

export type Page = "scan" | "results" | "sessions";

export interface SidebarProps {
  shown: Page;
  collapsed: boolean;
  narrow: boolean;
  settingsLocked: boolean;
  hasSession: boolean;
  active: boolean;
  onToggle: () => void;
  onNavigate: (page: Page) => void;
}

export function Sidebar(p: SidebarProps) {
  const collapsed = p.collapsed || p.narrow;
  const toggle = collapsed ? translate("Expand navigation") : translate("Collapse navigation");
  const items: { page: Page; text: string; icon: typeof ScanSearch; disabled: boolean }[] = [
    { page: "scan", text: translate("Scan"), icon: ScanSearch, disabled: p.settingsLocked },
    { page: "results", text: translate("Results"), icon: ListChecks, disabled: !p.hasSession },
    { page: "sessions", text: translate("Sessions"), icon: FolderOpen, disabled: p.settingsLocked },
  ];
  return (
    <nav className={`kld-sidebar${collapsed ? " is-collapsed" : ""}`} aria-label={translate("Workspace")}>
      <div className="kld-sidebar-head">
        {collapsed ? null : <span className="kld-sidebar-label">{translate("Workspace")}</span>}
        {p.narrow ? null : (
          <button type="button" className="kld-sidebar-toggle" aria-label={toggle} title={toggle} onClick={p.onToggle}>
            {collapsed ? <PanelLeftOpen size={16} aria-hidden="true" /> : <PanelLeftClose size={16} aria-hidden="true" />}
          </button>
        )}
      </div>
      <ul className="kld-sidebar-items">
        {items.map(({ page, text, icon: Icon, disabled }) => {
          const locked = disabled && page !== "results";
          const hover = locked ? `${text} · ${translate("Available after the scan ends")}` : text;
          return (
            <li key={page}>
              <button
                type="button"
                className={`kld-nav-item${p.shown === page ? " is-current" : ""}`}
                aria-current={p.shown === page ? "page" : undefined}
                aria-label={collapsed ? text : undefined}
                title={hover}
                disabled={disabled}
                onClick={() => p.onNavigate(page)}
              >
                <Icon size={18} aria-hidden="true" />
                {collapsed ? null : <span>{text}</span>}
                {page === "results" && p.active ? <span className="kld-activity-dot" aria-hidden="true" /> : null}
              </button>
            </li>
          );
        })}
      </ul>
      <div className="kld-sidebar-picture" aria-hidden="true" />
    </nav>
  );
}
