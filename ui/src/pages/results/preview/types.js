/** The mime types a preview may be drawn as. */
export const previewMimes = {
    image: ["image/png"],
    pdf: ["application/pdf"],
    video: ["video/mp4", "video/webm", "video/x-matroska", "video/x-msvideo"],
    audio: ["audio/mp4", "audio/wav", "audio/ogg", "audio/mpeg", "audio/flac"],
};
/** Base64 text to bytes; throws on text that is not Base64. */
export function base64Bytes(data) {
    const raw = atob(data);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++)
        bytes[i] = raw.charCodeAt(i);
    return bytes;
}
