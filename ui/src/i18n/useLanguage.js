import { useSyncExternalStore } from "react";
import { currentLanguage, subscribeLanguage } from "./translate";
/** Draws the calling view again after every language change; answers the current id. */
export function useLanguage() {
    return useSyncExternalStore(subscribeLanguage, currentLanguage);
}
