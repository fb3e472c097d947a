let loading = null;
function modern() {
    const g = globalThis;
    const map = Map.prototype;
    return typeof g.Promise.withResolvers === "function" && typeof map.getOrInsertComputed === "function" && typeof g.Math.sumPrecise === "function";
}
async function load() {
    if (modern()) {
        const [lib, worker] = await Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]);
        lib.GlobalWorkerOptions.workerSrc = worker.default;
        return lib;
    }
    const [lib, worker] = await Promise.all([
        import("pdfjs-dist/legacy/build/pdf.mjs"),
        import("pdfjs-dist/legacy/build/pdf.worker.min.mjs?url"),
    ]);
    lib.GlobalWorkerOptions.workerSrc = worker.default;
    return lib;
}
/** The renderer; a failed load is forgotten so that the next PDF tries again. */
export function pdfRenderer() {
    if (!loading) {
        loading = load().catch((error) => {
            loading = null;
            throw error;
        });
    }
    return loading;
}
/** Document options: the bytes only, nothing fetched, evaluated or embedded. */
export function documentOptions(data) {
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
