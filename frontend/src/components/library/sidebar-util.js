// Shared pieces of the library sidebar: running an action's store operations in turn, keeping
// the focus across a rebuild, and small icons.
import { s } from '../../dom.js';

/**
 * Runs `steps` (functions returning a promise) one after another and stops at the first that
 * fails: one that throws, resolves null (createSong, duplicateSong) or resolves {ok: false}.
 * Resolves true when every step succeeded.
 */
export async function runSteps(...steps) {
  for (const step of steps) {
    try {
      const r = await step();
      if (r === null || (r && typeof r === 'object' && r.ok === false)) return false;
    } catch {
      return false;
    }
  }
  return true;
}

/** Rebuilds with `build()` and gives the focus back to the element with the same data-fkey. */
export function keepFocus(root, build) {
  const key = root.contains(document.activeElement) ? document.activeElement?.dataset?.fkey : undefined;
  build();
  if (key) root.querySelector(`[data-fkey="${CSS.escape(key)}"]`)?.focus({ preventScroll: true });
}

/** Makes a non-button element act like one: Enter or Space call `fn`; the key goes no further. */
export function pressable(el, fn) {
  el.tabIndex = 0;
  el.setAttribute('role', el.getAttribute('role') ?? 'button');
  el.addEventListener('click', fn);
  el.addEventListener('keydown', (e) => {
    if (e.target !== el || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    e.stopPropagation();
    fn(e);
  });
  return el;
}

const icon = (size, ...paths) =>
  s('svg', { class: 'icon', width: size, height: size, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
    'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' }, ...paths);

export const chevronIcon = () => icon(14, s('path', { d: 'M6 9l6 6 6-6' }));
export const checkMark = () => icon(12, s('path', { d: 'M4 12l5 5L20 6' }));
export const plusIcon = () => icon(16, s('path', { d: 'M12 5v14M5 12h14' }));
export const trashIcon = () => icon(14, s('path', { d: 'M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3' }));
export const upIcon = () => icon(14, s('path', { d: 'M12 19V5M6 11l6-6 6 6' }));
export const downIcon = () => icon(14, s('path', { d: 'M12 5v14M6 13l6 6 6-6' }));
export const moreIcon = () => icon(14, s('circle', { cx: 5, cy: 12, r: 1 }), s('circle', { cx: 12, cy: 12, r: 1 }), s('circle', { cx: 19, cy: 12, r: 1 }));
export const okIcon = () => icon(14, s('path', { d: 'M5 12l5 5L20 7' }));
export const cancelIcon = () => icon(14, s('path', { d: 'M6 6l12 12M18 6L6 18' }));
