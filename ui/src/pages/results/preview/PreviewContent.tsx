// One preview reply drawn by a renderer of its kind. Content is the
// recovered file's and hostile: pictures, PDFs and media are drawn only from
// the reply's own bytes (a data or blob address of a known type), text and
// hex only as text.
import { memo, useEffect, useRef, useState } from "react";
import { ChevronLeft, ChevronRight, Expand, File, Info, LoaderCircle } from "lucide-react";
import { translate, translateBackendMessage } from "../../../i18n/translate";
import type { CandidateRow } from "../../../records";
import { pdfScale } from "./model";
import { documentOptions, pdfRenderer } from "./pdfRenderer";
import { base64Bytes, previewMimes, type PreviewPayload } from "./types";

export interface PreviewContentProps {
  reply: PreviewPayload | null;
  loading: boolean;
  error: string;
  candidate: CandidateRow;
  onExpand: () => void;
  /** No new preview starts now: the pane says so when nothing is shown. */
  suspended?: boolean;
}

const HEX_HINT = "Switch to Hex to inspect the recovered bytes.";

function MessageBlock({ text, hint }: { text: string; hint?: boolean }) {
  return (
    <div className="kld-preview-message" role="status">
      <Info size={16} aria-hidden="true" />
      <span>
        {text}
        {hint ? ` ${translate(HEX_HINT)}` : ""}
      </span>
    </div>
  );
}

function Spinner({ text }: { text: string }) {
  return (
    <div className="kld-preview-loading" role="status">
      <LoaderCircle size={18} className="kld-spin" aria-hidden="true" />
      <span>{text}</span>
    </div>
  );
}

function allowedMime(kind: string, mime: string | null): boolean {
  return mime !== null && (previewMimes[kind] ?? []).includes(mime);
}

function MediaView({ reply }: { reply: PreviewPayload }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setFailed(false);
    let address: string | null = null;
    try {
      const blob = new Blob([base64Bytes(reply.data)], { type: reply.mime ?? "application/octet-stream" });
      address = URL.createObjectURL(blob);
      setUrl(address);
    } catch {
      setFailed(true);
    }
    return () => {
      if (address) URL.revokeObjectURL(address);
      setUrl(null);
    };
  }, [reply]);
  if (failed) return <MessageBlock text={translateBackendMessage("The local player could not decode this file (unsupported codec or damaged content).")} hint />;
  if (!url) return <Spinner text={translate("Reading file content…")} />;
  const props = { src: url, controls: true, preload: "metadata" as const, onError: () => setFailed(true), className: "kld-preview-media" };
  return reply.kind === "video" ? <video {...props} /> : <audio {...props} />;
}

interface PdfDoc {
  numPages: number;
  getPage(n: number): Promise<{
    getViewport(o: { scale: number }): { width: number; height: number };
    render(o: { canvas: HTMLCanvasElement; viewport: { width: number; height: number } }): { promise: Promise<void>; cancel(): void };
  }>;
  destroy(): Promise<void>;
}

function PdfView({ data }: { data: string }) {
  const [page, setPage] = useState(1);
  const [count, setCount] = useState(0);
  const [error, setError] = useState("");
  const [rendering, setRendering] = useState(true);
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    setPage(1);
    setCount(0);
    setError("");
  }, [data]);

  useEffect(() => {
    let live = true;
    let doc: PdfDoc | null = null;
    let task: { cancel(): void } | null = null;
    setRendering(true);
    (async () => {
      const lib = await pdfRenderer();
      const loadingTask = lib.getDocument(documentOptions(base64Bytes(data)));
      doc = (await loadingTask.promise) as unknown as PdfDoc;
      if (!live) return;
      setCount(doc.numPages);
      const p = await doc.getPage(Math.min(page, doc.numPages));
      if (!live) return;
      const unit = p.getViewport({ scale: 1 });
      // A page without a positive size cannot be scaled, whatever the limits.
      if (!(unit.width > 0 && unit.height > 0)) throw new Error("Invalid PDF page size");
      const viewport = p.getViewport({ scale: pdfScale(unit.width, unit.height) });
      const target = canvas.current;
      if (!target) return;
      target.width = Math.ceil(viewport.width);
      target.height = Math.ceil(viewport.height);
      const render = p.render({ canvas: target, viewport });
      task = render;
      await render.promise;
      if (live) setRendering(false);
    })().catch((e: unknown) => {
      if (!live) return;
      setError(e instanceof Error ? e.message : String(e));
      setRendering(false);
    });
    return () => {
      live = false;
      try {
        task?.cancel();
      } catch {
        // already finished
      }
      doc?.destroy().catch(() => {});
    };
  }, [data, page]);

  if (error) return <MessageBlock text={`${translate("PDF preview could not be rendered: ")}${translateBackendMessage(error)}`} hint />;
  return (
    <div className="kld-preview-pdf">
      <div className="kld-preview-pdf-stage">
        <canvas ref={canvas} aria-label={translate("PDF page {page}", { page })} role="img" />
        {rendering && (
          <div className="kld-preview-pdf-overlay">
            <Spinner text={translate("Rendering PDF…")} />
          </div>
        )}
      </div>
      {count > 0 && (
        <div className="kld-preview-pdf-controls">
          <button type="button" className="kld-icon-button" aria-label={translate("Previous PDF page")} title={translate("Previous PDF page")} disabled={page <= 1 || rendering} onClick={() => setPage((n) => n - 1)}>
            <ChevronLeft size={16} aria-hidden="true" />
          </button>
          <span className="kld-preview-pdf-pages">{`${Math.min(page, count)} / ${count}`}</span>
          <button type="button" className="kld-icon-button" aria-label={translate("Next PDF page")} title={translate("Next PDF page")} disabled={page >= count || rendering} onClick={() => setPage((n) => n + 1)}>
            <ChevronRight size={16} aria-hidden="true" />
          </button>
        </div>
      )}
    </div>
  );
}

function ReplyView({ reply, candidate, onExpand }: { reply: PreviewPayload; candidate: CandidateRow; onExpand: () => void }) {
  if (reply.kind === "image" || reply.kind === "pdf" || reply.kind === "video" || reply.kind === "audio") {
    if (!allowedMime(reply.kind, reply.mime)) return <MessageBlock text={translate("This preview type cannot be shown.")} hint />;
  }
  switch (reply.kind) {
    case "image":
      return (
        <div className="kld-preview-image">
          <img src={`data:${reply.mime};base64,${reply.data}`} alt={candidate.name} />
          <button type="button" className="kld-icon-button kld-preview-expand" aria-label={translate("Expand preview")} title={translate("Expand preview")} onClick={onExpand}>
            <Expand size={16} aria-hidden="true" />
          </button>
        </div>
      );
    case "pdf":
      return <PdfView data={reply.data} />;
    case "video":
    case "audio":
      return <MediaView reply={reply} />;
    default:
      return (
        <pre className={`kld-preview-pre kld-preview-${reply.kind === "hex" ? "hex" : "text"}`} dir={reply.kind === "hex" ? "ltr" : undefined} tabIndex={0}>
          {reply.data === "" ? translate("(Empty file)") : reply.data}
        </pre>
      );
  }
}

function Content({ reply, loading, error, candidate, onExpand, suspended }: PreviewContentProps) {
  let body;
  if (loading && !reply) body = <Spinner text={translate("Reading file content…")} />;
  else if (error) body = <MessageBlock text={translateBackendMessage(error)} />;
  else if (reply) {
    body = (
      <>
        <ReplyView reply={reply} candidate={candidate} onExpand={onExpand} />
        {(reply.note !== "" || reply.truncated) && (
          <p className="kld-preview-caption">
            {reply.note !== "" ? translateBackendMessage(reply.note) : ""}
            {reply.truncated ? `${reply.note !== "" ? " · " : ""}${translate("Preview truncated")}` : ""}
          </p>
        )}
      </>
    );
  } else {
    body = (
      <div className="kld-preview-empty">
        <File size={28} aria-hidden="true" />
        <span>{translate("Content preview is not available yet.")}</span>
      </div>
    );
  }
  return (
    <div className="kld-preview-content" data-kind={reply?.kind ?? ""}>
      {body}
      {!reply && !error && !loading && suspended && <p className="kld-preview-wait">{translate("New preview waits for the current operation.")}</p>}
    </div>
  );
}

/** Redrawn only when one of its inputs changes. */
export const PreviewContent = memo(Content);
