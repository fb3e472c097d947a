// The short, decorative motion of the interface: the staggered entrance of
// pages and dialogs and the fade of grid thumbnails. Quiet while the
// document is hidden, under the reduced-motion preference, inside an area
// marked quiet, or with motion off.
export interface EntranceRule {
  selector: string;
  max: number;
  duration: number;
  step: number;
  slide: number;
  /** The source rows: from alpha 0, an uncapped wait and their own curve. */
  sourceRow?: boolean;
}

const scanRules: EntranceRule[] = [
  { selector: '[data-entrance="depth-card"]', max: 4, duration: 180, step: 35, slide: 5 },
  { selector: '[data-entrance="format"]', max: 14, duration: 150, step: 12, slide: 0 },
  { selector: '[data-entrance="profile-card"]', max: 3, duration: 180, step: 35, slide: 5 },
];

export const entranceRules: Record<string, EntranceRule[]> = {
  scan: scanRules,
  "continue-deep": scanRules,
  sessions: [{ selector: '[data-entrance="session-row"]', max: 8, duration: 200, step: 28, slide: 8 }],
  results: [{ selector: '[data-entrance="result-tab"]', max: 8, duration: 150, step: 18, slide: 0 }],
  settings: [{ selector: '[data-entrance="settings-group"]', max: 16, duration: 150, step: 18, slide: 0 }],
};

export const sourceRowRule: EntranceRule = { selector: '[data-entrance="source-row"]', max: 14, duration: 260, step: 45, slide: 24, sourceRow: true };

/**
 * The marks of a quiet area, one set for every decorative motion (the
 * entrances, the thumbnail fade and the stylesheet's fades): motion switched
 * off, interaction blocked, and the source table while its page is busy.
 * The stylesheet names the same three classes.
 */
export const quietMarks = { motionOff: "motion-off", blocked: "motion-quiet", sourceTable: "source-entrance-quiet" } as const;
const quietArea = Object.values(quietMarks)
  .map((mark) => `.${mark}`)
  .join(", ");

const running = new Set<Animation>();

export function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

const inQuietArea = (element: Element) => element.closest(quietArea) !== null;

/** Whether decorative motion stays off for this element now. */
function motionQuiet(element: Element): boolean {
  return document.visibilityState === "hidden" || reducedMotion() || inQuietArea(element);
}

/** Cancels every decorative animation still running. */
export function cancelDecorativeMotion(): void {
  for (const a of running) a.cancel();
  running.clear();
}

function play(element: HTMLElement, keyframes: Keyframe[], timing: KeyframeAnimationOptions): void {
  if (typeof element.animate !== "function") return;
  const animation = element.animate(keyframes, timing);
  running.add(animation);
  const done = () => running.delete(animation);
  animation.finished.then(done, done);
}

function shown(element: HTMLElement): boolean {
  return element.closest("[hidden]") === null && element.getClientRects().length > 0;
}

/** Plays the rules' entrances inside root, unless motion is quiet. */
export function playEntrance(root: ParentNode, rules: readonly EntranceRule[], motionOn: boolean): void {
  if (!motionOn || document.visibilityState === "hidden" || reducedMotion()) return;
  for (const rule of rules) {
    const elements = [...root.querySelectorAll<HTMLElement>(rule.selector)].filter((e) => shown(e) && !inQuietArea(e)).slice(0, rule.max);
    elements.forEach((element, n) => {
      const from = rule.sourceRow ? 0 : rule.slide > 0 ? 0.45 : 0.5;
      const shift = rule.slide > 0 ? `translateX(${rule.slide}px)` : "none";
      play(
        element,
        [
          { opacity: from, transform: shift },
          { opacity: 1, transform: "none" },
        ],
        {
          duration: rule.duration,
          delay: rule.sourceRow ? n * rule.step : Math.min(n * rule.step, 160),
          fill: "backwards",
          easing: rule.sourceRow ? "cubic-bezier(.22,.7,.25,1)" : "cubic-bezier(.2,.7,.2,1)",
        },
      );
    });
  }
}

/** A grid thumbnail's fade when its picture first loads, unless motion is quiet there. */
export function fadeThumbnail(img: HTMLElement): void {
  if (motionQuiet(img)) return;
  play(img, [{ opacity: 0.55 }, { opacity: 1 }], { duration: 120, easing: "ease-out", id: "kld-decorative-thumbnail" });
}
