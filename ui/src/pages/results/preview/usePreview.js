// Paces the pane's content reads: one request at a time for the newest key,
// after 180 ms of quiet, retried while the program's read lane is busy, and
// cancelled when the key or the conditions change before it completes.
import { useEffect, useRef, useState } from "react";
import { cancelThumbnail, errorText, previewCandidate } from "../../../commands";
import { PREVIEW_DEBOUNCE_MS, PREVIEW_RECHECK_MS, PREVIEW_RETRIES, PREVIEW_RETRY_MS, isTransientReadError, newRequestId, previewArgs, } from "./model";
export function usePreview(p) {
    const [loaded, setLoaded] = useState(null);
    const [loading, setLoading] = useState(false);
    const latest = useRef(p);
    latest.current = p;
    const loadedKey = useRef("");
    loadedKey.current = loaded?.key ?? "";
    useEffect(() => {
        if (!p.allowed || p.key === "" || p.key === loadedKey.current)
            return;
        const key = p.key;
        const { session, candidateId, tab, salvage, scanState, policy } = latest.current;
        const args = previewArgs(tab, salvage, scanState, policy);
        const request = newRequestId();
        let live = true;
        let done = false;
        let retries = 0;
        let timer;
        setLoading(true);
        const finish = (result) => {
            done = true;
            setLoaded(result);
            setLoading(false);
        };
        const send = () => {
            timer = undefined;
            if (!live)
                return;
            if (latest.current.operationRunning) {
                timer = setTimeout(send, PREVIEW_RECHECK_MS);
                return;
            }
            previewCandidate(session, candidateId, args.binary, args.salvage, args.cacheOnly, request, true).then((reply) => {
                if (live)
                    finish({ key, reply, error: "" });
            }, (error) => {
                if (!live)
                    return;
                const text = errorText(error);
                if (isTransientReadError(text) && retries < PREVIEW_RETRIES) {
                    retries += 1;
                    timer = setTimeout(send, PREVIEW_RETRY_MS);
                    return;
                }
                finish({ key, reply: null, error: text });
            });
        };
        timer = setTimeout(send, PREVIEW_DEBOUNCE_MS);
        return () => {
            live = false;
            if (timer !== undefined)
                clearTimeout(timer);
            if (!done) {
                cancelThumbnail(session, request).catch(() => { });
                setLoading(false);
            }
        };
    }, [p.key, p.allowed]);
    // A blocked source keeps no content on screen.
    useEffect(() => {
        if (p.sourceBlocked)
            setLoaded(null);
    }, [p.sourceBlocked]);
    const current = loaded && loaded.key === p.key ? loaded : null;
    return { loaded: current, loading };
}
