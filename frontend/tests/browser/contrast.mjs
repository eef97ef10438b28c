// The contrast of every text on the page, measured against what is really behind it: the photograph and
// its gradient under the translucent surfaces, every background and opacity up the tree.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

// The measure itself runs in the page; the desktop look test runs the same file in the real window.
const IN_PAGE = readFileSync(join(import.meta.dirname, 'contrast_in_page.js'), 'utf8');

// True when no fade or slide runs (endless pulses excepted).
const STILL = () =>
  document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity);

/** Waits until the fades and slides have ended. */
export async function settled(page) {
  await page.waitForFunction(STILL);
}

/** Whether the page is still now (see settled). */
export async function is_still(page) {
  return page.evaluate(STILL);
}

/**
 * The page's own measure of every text (and of the `marks`, by selector; with `disabled`, of the texts in
 * disabled controls too), as contrast_in_page.js says.
 */
export async function measure(page, { marks = [], disabled = false } = {}) {
  return page.evaluate(`(${IN_PAGE})(${JSON.stringify({ marks, disabled })})`);
}

/** The texts of `results` (from measure) that read below their ratio. */
export function short_of_ratio(results) {
  return results.filter((r) => r.ratio < r.need);
}
