// The colour picker of the region, clip and MIDI track dialogs.
import { h } from '../../dom.js';
import { PICKER_COLORS } from '../../editor/colors.js';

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
