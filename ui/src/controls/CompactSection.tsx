// The interface's collapsible section: closed at first.
import type { ReactNode } from "react";
import { Button, Disclosure, DisclosurePanel, Heading } from "react-aria-components";
import { ChevronDown } from "lucide-react";
import { translate } from "../i18n/translate";

export function CompactSection({ icon, title, note, children }: { icon: ReactNode; title: string; note?: string; children: ReactNode }) {
  return (
    <Disclosure className="kld-section">
      <Heading level={3} className="kld-section-heading">
        <Button slot="trigger" className="kld-section-summary">
          <span aria-hidden="true">{icon}</span>
          <span className="kld-section-title">{translate(title)}</span>
          {note ? (
            <small className="kld-section-note" title={note}>
              {note}
            </small>
          ) : null}
          <ChevronDown className="kld-section-chevron" size={14} aria-hidden="true" />
        </Button>
      </Heading>
      <DisclosurePanel className="kld-section-panel">{children}</DisclosurePanel>
    </Disclosure>
  );
}
