// What the shell hands the results page of one session.
import type { GallerySettings } from "../../dialogs/settings/SettingsDialog";
import type { ScanState, Source } from "../../records";
import type { RowList } from "../../sync/rowStore";

export interface ResultsPageProps {
  scan: ScanState;
  all: RowList;
  source: Source | null;
  mode: string;
  visible: boolean;
  settingsLocked: boolean;
  suspendReads: boolean;
  gallery: GallerySettings;
  galleryEpoch: number;
  newScan: () => void;
  continueDeep: () => void;
  resumeDeep: () => void;
  notify: (text: string) => void;
  control: (command: "pause_scan" | "resume_scan" | "cancel_scan") => Promise<void>;
  onOperationChange: (running: boolean) => void;
}
