// "Create disk image": checks the destination, starts the imaging job,
// follows it by polling with pause, resume and stop, tells how it ended and
// opens the created image as a new source.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { FileImage, FolderOpen, HardDrive, Loader2, Pause, Play, Square, X } from "lucide-react";
import { windowOp } from "../../bridge";
import * as cmd from "../../commands";
import { CompactSection } from "../../controls/CompactSection";
import { DecodeError, text } from "../../decode";
import { errorText } from "../../errors";
import { displayPath, formatBytes, translate, translateBackendMessage } from "../../i18n/translate";
import type { Source } from "../../records";
import { useFocusReturn } from "../focusReturn";
import {
  MAP_SUFFIX,
  canOpenCreated,
  decodePreflight,
  decodeStatus,
  elapsedSeconds,
  isActive,
  normalizeName,
  readRate,
  rescuedShare,
  segments,
  spaceReady,
  statusHeading,
  targetPath,
  type AcquisitionStatus,
} from "./model";
import "../tools.css";

export const CHECK_DELAY_MS = 300;
export const POLL_MS = 500;
export const RETRY_MS = 1000;

function strict<T>(decode: (v: unknown) => T, value: unknown): T {
  try {
    return decode(value);
  } catch (error) {
    if (error instanceof DecodeError) throw new Error("Invalid program response");
    throw error;
  }
}

async function readStatus(ticket: string): Promise<AcquisitionStatus> {
  return strict(decodeStatus, await cmd.acquisitionStatus(ticket));
}

export interface AcquisitionDialogProps {
  source: Source;
  /** The shell is opening an image or refreshing its list. */
  shellBusy: () => boolean;
  setLoading: (on: boolean) => void;
  onActive: (active: boolean, working: boolean) => void;
  onRegister: (row: Source) => void;
  onClose: () => void;
}

export function AcquisitionDialog(props: AcquisitionDialogProps) {
  useFocusReturn();
  const { source } = props;
  const [resume, setResume] = useState(false);
  const [folder, setFolder] = useState("");
  const [name, setName] = useState("disk.kld.img");
  const [existing, setExisting] = useState("");
  const [retry, setRetry] = useState(false);
  const [confirmed, setConfirmed] = useState(false);
  const [ticket, setTicket] = useState<string | null>(null);
  const [status, setStatus] = useState<AcquisitionStatus | null>(null);
  const [check, setCheck] = useState<{ path: string; resume: boolean; free: string } | null>(null);
  const [error, setError] = useState("");
  const [working, setWorking] = useState(false);
  const guard = useRef(false);
  const picking = useRef(false);

  const target = targetPath(resume, folder, name, existing);
  const matches = check !== null && check.path === target && check.resume === resume;
  const ready = matches && spaceReady(resume, source.total, check?.free);
  const jobActive = isActive(status);
  const acquisitionActive = ticket !== null && (status === null || jobActive);
  const dialogWorking = working || (acquisitionActive && status === null);
  const locked = dialogWorking || jobActive;

  const live = useRef({ target, resume, acquisitionActive, locked });
  live.current = { target, resume, acquisitionActive, locked };

  useEffect(() => props.onActive(acquisitionActive, dialogWorking), [acquisitionActive, dialogWorking]);
  useEffect(() => () => props.onActive(false, false), []);

  const guarded = async (work: () => Promise<void>, final?: () => void) => {
    guard.current = true;
    setWorking(true);
    setError("");
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      guard.current = false;
      setWorking(false);
      final?.();
    }
  };

  const runCheck = () => {
    const { target: path, resume: mode, acquisitionActive: active } = live.current;
    if (guard.current || active || path === "") return;
    setCheck(null);
    void guarded(async () => {
      const reply = strict(decodePreflight, await cmd.checkAcquisitionDestination(source.id, path, mode));
      setCheck({ path, resume: mode, free: reply.free });
    });
  };

  // One check 300 ms after the target or the mode last changed.
  useEffect(() => {
    if (target === "" || live.current.locked) return;
    const timer = window.setTimeout(() => {
      setConfirmed(false);
      runCheck();
    }, CHECK_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [target, resume]);

  // Polling while a ticket is held; a new ticket or closing drops the loop.
  useEffect(() => {
    if (ticket === null) return;
    let stopped = false;
    let timer: number | undefined;
    const poll = async () => {
      try {
        const s = await readStatus(ticket);
        if (stopped) return;
        setStatus(s);
        if (isActive(s)) timer = window.setTimeout(() => void poll(), POLL_MS);
      } catch (e) {
        if (stopped) return;
        setError(errorText(e));
        timer = window.setTimeout(() => void poll(), RETRY_MS);
      }
    };
    void poll();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [ticket]);

  // A job that finished has made its image and map at the target: checking
  // that target again would only find the dialog's own files and call them
  // a conflict. Any other end checks the current target again, so the check
  // line tells the truth about it.
  const finishedHere = status !== null && status.state === "finished" && status.path === target;
  const wasActive = useRef(false);
  useEffect(() => {
    const ended = wasActive.current && !acquisitionActive;
    wasActive.current = acquisitionActive;
    if (ended && live.current.target !== "" && !finishedHere) runCheck();
  }, [acquisitionActive]);

  const start = () => {
    setConfirmed(false);
    const path = target;
    if (guard.current || acquisitionActive || !matches) return;
    setStatus(null);
    setTicket(null);
    void guarded(
      async () => {
        const t = text(await cmd.startAcquisition(source.id, path, resume, retry));
        setTicket(t);
      },
      () => setCheck(null),
    );
  };

  const control = (action: "pause" | "resume" | "stop") => {
    if (ticket === null) return;
    void (async () => {
      try {
        await cmd.controlAcquisition(ticket, action);
        setStatus(await readStatus(ticket));
      } catch (e) {
        setError(errorText(e));
      }
    })();
  };

  const openCreated = () => {
    if (!status || guard.current || acquisitionActive || props.shellBusy()) return;
    const path = status.path;
    props.setLoading(true);
    void guarded(
      async () => {
        const row = await cmd.openAcquisitionImage(path);
        props.onRegister(row);
        props.onClose();
      },
      () => props.setLoading(false),
    );
  };

  const browse = async () => {
    if (picking.current) return;
    picking.current = true;
    setConfirmed(false);
    try {
      const args = resume
        ? { directory: false, multiple: false, filters: [{ name: translate("Managed acquisition image"), extensions: ["img"] }] }
        : { directory: true, multiple: false };
      const picked = await windowOp<unknown>("dialog.open", args);
      if (typeof picked === "string" && picked !== "") (resume ? setExisting : setFolder)(picked);
    } catch (e) {
      setError(errorText(e));
    } finally {
      picking.current = false;
    }
  };

  const close = () => {
    if (guard.current || acquisitionActive) return;
    props.onClose();
  };

  const heading = translate("Create disk image");
  const sourceName = translateBackendMessage(source.name);
  const p = status?.progress ?? {};
  const widths = segments(p);
  const checkLine = () => {
    // The finished image itself: its status above says all there is.
    if (target === "" || (finishedHere && !matches)) return null;
    if (matches) {
      return (
        <p className={ready ? "kld-muted" : "kld-warning-line"}>
          {translate("Available space")}: {formatBytes(check!.free)}
          {ready ? null : ` · ${translate("Insufficient space for image and map")}`}
        </p>
      );
    }
    if (error) {
      return (
        <button type="button" className="kld-button" disabled={locked} onClick={() => (setConfirmed(false), runCheck())}>
          {translate("Retry")}
        </button>
      );
    }
    if (!locked) return <p className="kld-muted">{translate("Checking destination…")}</p>;
    return null;
  };

  return (
    <ModalOverlay
      isOpen
      isDismissable={!locked}
      isKeyboardDismissDisabled={locked}
      shouldCloseOnInteractOutside={(el) => !el.closest(".kld-titlebar")}
      onOpenChange={(o) => !o && close()}
      className="kld-backdrop kld-fade-in"
    >
      <Modal className="kld-dialog-panel kld-tool-panel" data-tool="imaging">
        <Dialog aria-label={heading} className="kld-dialog">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              <HardDrive size={18} aria-hidden="true" />
              {heading}
            </Heading>
            <button type="button" className="kld-icon-button" aria-label={translate("Close dialog")} title={translate("Close dialog")} disabled={locked} onClick={close}>
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <div className="kld-dialog-body kld-tool-body">
            <p className="kld-tool-source">
              <span className="kld-clip" dir="auto" title={sourceName}>
                {sourceName}
              </span>
              <span className="kld-num">{formatBytes(source.total)}</span>
            </p>
            {!jobActive ? (
              <div className="kld-tool-setup">
                <div role="group" aria-label={translate("Acquisition mode")} className="kld-segmented">
                  {[false, true].map((mode) => (
                    <button
                      key={String(mode)}
                      type="button"
                      aria-pressed={resume === mode}
                      disabled={locked}
                      onClick={() => {
                        setResume(mode);
                        setConfirmed(false);
                      }}
                    >
                      {mode ? translate("Resume existing image") : translate("New image")}
                    </button>
                  ))}
                </div>
                <label className="kld-field">
                  <span>{resume ? translate("Existing image") : translate("Output folder")}</span>
                  <span className="kld-tool-row">
                    <input readOnly value={displayPath(resume ? existing : folder)} placeholder={translate("Choose location")} dir="auto" />
                    <button type="button" className="kld-button" title={translate("Browse")} disabled={locked} onClick={() => void browse()}>
                      <FolderOpen size={16} aria-hidden="true" />
                      {translate("Browse")}
                    </button>
                  </span>
                </label>
                {!resume ? (
                  <>
                    <label className="kld-field">
                      <span>{translate("Image filename")}</span>
                      <input
                        value={name}
                        disabled={locked}
                        dir="auto"
                        onChange={(e) => {
                          setName(e.target.value);
                          setConfirmed(false);
                        }}
                        onBlur={() => setName((v) => normalizeName(v))}
                      />
                    </label>
                    {folder !== "" && target === "" ? <p className="kld-warning-line">{translate("Invalid image filename")}</p> : null}
                  </>
                ) : null}
                {target !== "" ? (
                  <CompactSection icon={<FileImage size={16} />} title="Technical details">
                    <p className="kld-clip" dir="auto" title={displayPath(target + MAP_SUFFIX)}>
                      {translate("Companion map")}: {displayPath(target + MAP_SUFFIX)}
                    </p>
                  </CompactSection>
                ) : null}
                {checkLine()}
                <CompactSection icon={<HardDrive size={16} />} title="Advanced options" note={retry ? translate("Retry unreadable sectors") : translate("Default")}>
                  <label className={`kld-card kld-check-card${retry ? " is-chosen" : ""}`}>
                    <input
                      type="checkbox"
                      checked={retry}
                      disabled={locked}
                      onChange={(e) => {
                        setRetry(e.target.checked);
                        setConfirmed(false);
                      }}
                    />
                    <span className="kld-card-text">
                      <strong>{translate("Retry unreadable sectors")}</strong>
                      <small>{translate("Optional bounded retry after the first pass. Leave off for unstable disks.")}</small>
                    </span>
                  </label>
                </CompactSection>
                <label className="kld-format">
                  <input type="checkbox" checked={confirmed && ready} disabled={locked || !ready} onChange={(e) => setConfirmed(e.target.checked)} />
                  {resume ? translate("I confirm the original source and the existing image/map pair.") : translate("I confirm the source and new separate-disk destination.")}
                </label>
              </div>
            ) : null}
            {status ? (
              <div role="status" className="kld-report">
                <p className="kld-tool-row">
                  <strong>{translate(statusHeading(status))}</strong>
                  <span className="kld-spacer" />
                  <span>{rescuedShare(p)}%</span>
                </p>
                <div className="kld-coverage" role="img" aria-label={translate("Acquisition coverage")}>
                  {["rescued", "pending", "bad", "untried"].map((k, i) => (
                    <span key={k} className={`kld-seg-${k}`} style={{ width: `${widths[i]}%` }} />
                  ))}
                </div>
                <div className="kld-counters">
                  {(
                    [
                      ["rescued", "Rescued", p.rescued],
                      ["pending", "Pending", p.pending],
                      ["bad", "Bad", p.bad],
                      ["untried", "Untried", p.untried],
                    ] as const
                  ).map(([k, label, v]) => (
                    <span key={k}>
                      <span className={`kld-mark kld-seg-${k}`} aria-hidden="true" />
                      {translate(label)} {formatBytes(v ?? "0")}
                    </span>
                  ))}
                </div>
                <p className="kld-muted">
                  {translate("Elapsed")}: {elapsedSeconds(p).toString()} s · {translate("Average read rate")}: {formatBytes(readRate(p))}/s · {translate("Read errors")}: {p.read_errors ?? "0"} ·{" "}
                  {translate("Checkpoints")}: {p.checkpoints ?? "0"}
                </p>
                {status.stop !== null && status.stop !== "" && status.stop !== "complete" ? (
                  <p className="kld-warning-line">{translate("The image is incomplete. Retain both files; missing regions are not rescued data.")}</p>
                ) : null}
                {status.error ? <p role="alert">{translateBackendMessage(status.error)}</p> : null}
              </div>
            ) : null}
            {error ? (
              <p className="kld-dialog-error" role="alert">
                {translateBackendMessage(error)}
              </p>
            ) : null}
            <div className="kld-dialog-actions">
              {jobActive ? (
                <>
                  {status!.state === "running" ? (
                    <button type="button" className="kld-button" onClick={() => control("pause")}>
                      <Pause size={16} aria-hidden="true" />
                      {translate("Pause")}
                    </button>
                  ) : null}
                  {status!.state === "paused" ? (
                    <button type="button" className="kld-button" onClick={() => control("resume")}>
                      <Play size={16} aria-hidden="true" />
                      {translate("Resume")}
                    </button>
                  ) : null}
                  <button type="button" className="kld-button" disabled={status!.state === "stopping"} onClick={() => control("stop")}>
                    <Square size={16} aria-hidden="true" />
                    {translate("Stop")}
                  </button>
                </>
              ) : (
                <>
                  {dialogWorking ? (
                    <button type="button" className="kld-button" onClick={() => void cmd.cancelScan().catch((e: unknown) => setError(errorText(e)))}>
                      {translate("Stop")}
                    </button>
                  ) : (
                    <button type="button" className="kld-button" onClick={close}>
                      {translate("Close")}
                    </button>
                  )}
                  {canOpenCreated(status) ? (
                    <button type="button" className="kld-button" disabled={locked} onClick={openCreated}>
                      <FileImage size={16} aria-hidden="true" />
                      {translate("Open created image")}
                    </button>
                  ) : null}
                  <button type="button" className="kld-button is-primary" disabled={locked || !ready || !confirmed} onClick={start}>
                    {dialogWorking ? <Loader2 className="kld-spin" size={16} aria-hidden="true" /> : <Play size={16} aria-hidden="true" />}
                    {resume ? translate("Resume acquisition") : translate("Create image")}
                  </button>
                </>
              )}
            </div>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
