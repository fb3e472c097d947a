/** The mime types a preview may be drawn as. */
export const previewMimes = {
    image: ["image/png"],
    pdf: ["application/pdf"],
    video: ["video/mp4", "video/webm", "video/x-matroska", "video/x-msvideo"],
    audio: ["audio/mp4", "audio/wav", "audio/ogg", "audio/mpeg", "audio/flac"],
};
/** Base64 text to bytes; throws on text that is not Base64. */
export function base64Bytes(data) {
    // The web view's own decoder where it has one: a 32 MiB reply decodes in
    // a quarter of the time the character loop below takes.
    const native = Uint8Array.fromBase64;
    if (typeof native === "function")
        return native.call(Uint8Array, data);
    const raw = atob(data);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++)
        bytes[i] = raw.charCodeAt(i);
    return bytes;
}
