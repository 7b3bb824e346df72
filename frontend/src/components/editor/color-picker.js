// The colour picker of the region, clip and MIDI track dialogs, and the lanes' colour lists.
import { h } from '../../dom.js';

export const PICKER_COLORS = ['FF0000', 'FF8800', 'FFCC00', '00FF00', '00CC88', '00AAFF', '3366FF', '7744FF', 'CC44FF', 'FF44AA', '888888', 'FFFFFF'];
export const REGION_COLORS = PICKER_COLORS.slice(0, 10);
export const TEMPO_SPAN_COLORS = ['3b82f6', '8b5cf6', '06b6d4', '6366f1', '0ea5e9', '7c3aed'];
export const TIMESIG_SPAN_COLORS = ['f59e0b', 'ef4444', '10b981', 'f97316', 'ec4899', '14b8a6'];

/** Twelve swatches; `value()` is the chosen colour's six digits in upper case, or the initial
 *  colour as it was while none has been chosen. */
export function ColorPicker(initial) {
  let chosen = initial;
  const swatches = PICKER_COLORS.map((c) => {
    const b = h('button', { class: 'swatch', type: 'button', 'aria-label': `Color #${c}`, title: `#${c}`,
      style: `background:#${c}`, onclick: () => choose(c) });
    return b;
  });
  const el = h('div', { class: 'color-picker', role: 'group', 'aria-label': 'Color' }, ...swatches);
  function choose(c) {
    chosen = c;
    const upper = String(chosen ?? '').toUpperCase();
    swatches.forEach((b, i) => {
      b.classList.toggle('selected', PICKER_COLORS[i] === upper);
      b.setAttribute('aria-pressed', String(PICKER_COLORS[i] === upper));
    });
  }
  choose(chosen);
  return { el, value: () => chosen };
}
