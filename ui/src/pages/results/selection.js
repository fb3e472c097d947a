/** The highlight after a click on a row of the page (ids in page order); null leaves it. */
export function clickHighlight(page, current, clicked, keys) {
    const at = page.indexOf(clicked);
    if (at < 0)
        return null;
    if (keys.shift) {
        const base = keys.ctrl ? new Set(current.ids) : new Set();
        const anchorAt = current.anchor !== null ? page.indexOf(current.anchor) : -1;
        const from = anchorAt >= 0 ? anchorAt : at;
        for (let i = Math.min(from, at); i <= Math.max(from, at); i++)
            base.add(page[i]);
        return { ids: base, anchor: current.anchor ?? clicked };
    }
    if (keys.ctrl) {
        const ids = new Set(current.ids);
        if (ids.has(clicked))
            ids.delete(clicked);
        else
            ids.add(clicked);
        return { ids, anchor: clicked };
    }
    return { ids: new Set([clicked]), anchor: clicked };
}
export function menuPosition(x, y, win) {
    const cx = Math.min(Math.max(x, 4), win.width - 246);
    const cy = Math.min(Math.max(y, win.titleBottom + 4), win.height - 150);
    return { x: Math.max(4, cx), y: Math.max(win.titleBottom + 4, cy) };
}
/** Marquee edge scrolling: px per update towards an edge band of 32 px. */
export function edgeScroll(pointerY, top, bottom) {
    const band = (d) => Math.ceil(Math.min(2, Math.max(0, d / 32)) * 20);
    if (pointerY < top + 32)
        return -band(top + 32 - pointerY);
    if (pointerY > bottom - 32)
        return band(pointerY - (bottom - 32));
    return 0;
}
