import type { decodePreviewPayload } from "../../../records";

export type PreviewPayload = ReturnType<typeof decodePreviewPayload> & { photo?: Record<string, unknown> };

/** The mime types a preview may be drawn as. */
export const previewMimes: Record<string, readonly string[]> = {
  image: ["image/png"],
  pdf: ["application/pdf"],
  video: ["video/mp4", "video/webm", "video/x-matroska", "video/x-msvideo"],
  audio: ["audio/mp4", "audio/wav", "audio/ogg", "audio/mpeg", "audio/flac"],
};

type FromBase64 = (text: string) => Uint8Array<ArrayBuffer>;

/** Base64 text to bytes; throws on text that is not Base64. */
export function base64Bytes(data: string): Uint8Array<ArrayBuffer> {
  // The web view's own decoder where it has one: a 32 MiB reply decodes in
  // a quarter of the time the character loop below takes.
  const native = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;
  if (typeof native === "function") return native.call(Uint8Array, data);
  const raw = atob(data);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}
