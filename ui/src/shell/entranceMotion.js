const scanRules = [
    { selector: '[data-entrance="depth-card"]', max: 4, duration: 180, step: 35, slide: 5 },
    { selector: '[data-entrance="format"]', max: 14, duration: 150, step: 12, slide: 0 },
    { selector: '[data-entrance="profile-card"]', max: 3, duration: 180, step: 35, slide: 5 },
];
export const entranceRules = {
    scan: scanRules,
    "continue-deep": scanRules,
    sessions: [{ selector: '[data-entrance="session-row"]', max: 8, duration: 200, step: 28, slide: 8 }],
    results: [{ selector: '[data-entrance="result-tab"]', max: 8, duration: 150, step: 18, slide: 0 }],
    settings: [{ selector: '[data-entrance="settings-group"]', max: 16, duration: 150, step: 18, slide: 0 }],
};
export const sourceRowRule = { selector: '[data-entrance="source-row"]', max: 14, duration: 260, step: 45, slide: 24, sourceRow: true };
const running = new Set();
export function reducedMotion() {
    return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}
/** Cancels every entrance still running. */
export function cancelEntrances() {
    for (const a of running)
        a.cancel();
    running.clear();
}
function shown(element) {
    if (element.closest("[hidden], [data-quiet]"))
        return false;
    return element.getClientRects().length > 0;
}
/** Plays the rules' entrances inside root, unless motion is quiet. */
export function playEntrance(root, rules, motionOn) {
    if (!motionOn || document.visibilityState === "hidden" || reducedMotion())
        return;
    for (const rule of rules) {
        const elements = [...root.querySelectorAll(rule.selector)].filter(shown).slice(0, rule.max);
        elements.forEach((element, n) => {
            if (typeof element.animate !== "function")
                return;
            const from = rule.sourceRow ? 0 : rule.slide > 0 ? 0.45 : 0.5;
            const shift = rule.slide > 0 ? `translateX(${rule.slide}px)` : "none";
            const delay = rule.sourceRow ? n * rule.step : Math.min(n * rule.step, 160);
            const animation = element.animate([
                { opacity: from, transform: shift },
                { opacity: 1, transform: "none" },
            ], {
                duration: rule.duration,
                delay,
                fill: "backwards",
                easing: rule.sourceRow ? "cubic-bezier(.22,.7,.25,1)" : "cubic-bezier(.2,.7,.2,1)",
            });
            running.add(animation);
            animation.finished.then(() => running.delete(animation), () => running.delete(animation));
        });
    }
}
