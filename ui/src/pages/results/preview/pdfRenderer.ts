// The PDF renderer, loaded once for the whole interface when the first PDF is
// shown: the current build where the web view has every newer built-in it
// uses, else the compatibility build, each with its own module worker.
import type * as Pdfjs from "pdfjs-dist";

type PdfModule = typeof Pdfjs;
let loading: Promise<PdfModule> | null = null;

function modern(): boolean {
  const g = globalThis as unknown as { Promise: { withResolvers?: unknown }; Math: { sumPrecise?: unknown } };
  const map = Map.prototype as unknown as { getOrInsertComputed?: unknown };
  return typeof g.Promise.withResolvers === "function" && typeof map.getOrInsertComputed === "function" && typeof g.Math.sumPrecise === "function";
}

async function load(): Promise<PdfModule> {
  if (modern()) {
    const [lib, worker] = await Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]);
    lib.GlobalWorkerOptions.workerSrc = worker.default;
    return lib;
  }
  const [lib, worker] = await Promise.all([
    import("pdfjs-dist/legacy/build/pdf.mjs") as unknown as Promise<PdfModule>,
    import("pdfjs-dist/legacy/build/pdf.worker.min.mjs?url"),
  ]);
  lib.GlobalWorkerOptions.workerSrc = worker.default;
  return lib;
}

/** The renderer; a failed load is forgotten so that the next PDF tries again. */
export function pdfRenderer(): Promise<PdfModule> {
  if (!loading) {
    loading = load().catch((error: unknown) => {
      loading = null;
      throw error;
    });
  }
  return loading;
}

/** Document options: the bytes only, nothing fetched, evaluated or embedded. */
export function documentOptions(data: Uint8Array) {
  return {
    data,
    useWasm: false,
    isOffscreenCanvasSupported: false,
    isEvalSupported: false,
    disableFontFace: true,
    useSystemFonts: true,
    maxImageSize: 16_000_000,
    stopAtErrors: true,
    disableAutoFetch: true,
    disableStream: true,
    enableXfa: false,
  };
}
