export const languageOptions = [
    { id: "vi", name: "Tiếng Việt", short: "VI", format: "vi-VN", direction: "ltr" },
    { id: "en", name: "English", short: "EN", format: "en-US", direction: "ltr" },
    { id: "zh-Hant", name: "繁體中文", short: "ZH", format: "zh-TW", direction: "ltr" },
    { id: "th", name: "ภาษาไทย", short: "TH", format: "th-TH", direction: "ltr" },
    { id: "fr", name: "Français", short: "FR", format: "fr-FR", direction: "ltr" },
    { id: "ja", name: "日本語", short: "JA", format: "ja-JP", direction: "ltr" },
    { id: "ko", name: "한국어", short: "KO", format: "ko-KR", direction: "ltr" },
    { id: "it", name: "Italiano", short: "IT", format: "it-IT", direction: "ltr" },
    { id: "de", name: "Deutsch", short: "DE", format: "de-DE", direction: "ltr" },
    { id: "nl", name: "Nederlands", short: "NL", format: "nl-NL", direction: "ltr" },
    { id: "sv", name: "Svenska", short: "SV", format: "sv-SE", direction: "ltr" },
    { id: "nb", name: "Norsk bokmål", short: "NO", format: "nb-NO", direction: "ltr" },
    { id: "da", name: "Dansk", short: "DA", format: "da-DK", direction: "ltr" },
    { id: "es", name: "Español", short: "ES", format: "es-ES", direction: "ltr" },
    { id: "hi", name: "हिन्दी", short: "HI", format: "hi-IN", direction: "ltr" },
    { id: "id", name: "Bahasa Indonesia", short: "ID", format: "id-ID", direction: "ltr" },
];
const aliases = { zh: "zh-hant", "zh-tw": "zh-hant", "zh-hk": "zh-hant", no: "nb", "no-no": "nb" };
/** The language id a stored or given value names; anything unknown is English. */
export function normalizeLanguage(value) {
    if (typeof value !== "string")
        return "en";
    let wanted = value.toLowerCase();
    wanted = aliases[wanted] ?? wanted;
    const row = languageOptions.find((o) => o.id.toLowerCase() === wanted || o.format.toLowerCase() === wanted);
    return row ? row.id : "en";
}
export function languageRow(id) {
    return languageOptions.find((o) => o.id === id) ?? languageOptions[1];
}
