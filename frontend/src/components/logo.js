// The logo mark: a glow, a centre dot and three pairs of arcs in the brand gradient. `id` names
// the two gradients ("{id}Grad", "{id}Glow") so several marks on one page keep their own.
import { h, s } from '../dom.js';

const ARCS = [
  { r: 80, x0: 206, x1: 306, top: 196, bottom: 316, opacity: 1 },
  { r: 140, x0: 166, x1: 346, top: 146, bottom: 366, opacity: 0.85 },
  { r: 200, x0: 126, x1: 386, top: 96, bottom: 416, opacity: 0.6 },
];

export function Logo({ size = 24, stroke = 20, id = 'logo' } = {}) {
  const grad = `${id}Grad`;
  const glow = `${id}Glow`;
  const arcs = ARCS.flatMap(({ r, x0, x1, top, bottom, opacity }) => [
    // The upper arc bulges up, its mirror below bulges down.
    s('path', { d: `M${x0} ${top}A${r} ${r} 0 0 1 ${x1} ${top}`, opacity }),
    s('path', { d: `M${x0} ${bottom}A${r} ${r} 0 0 0 ${x1} ${bottom}`, opacity }),
  ]);
  return s(
    'svg',
    { class: 'logo-mark', width: size, height: size, viewBox: '0 0 512 512', 'aria-hidden': 'true' },
    s(
      'defs',
      null,
      s('linearGradient', { id: grad, x1: '0', y1: '0', x2: '1', y2: '1' },
        s('stop', { offset: '0', 'stop-color': '#34d399' }),
        s('stop', { offset: '1', 'stop-color': '#3b82f6' })),
      s('radialGradient', { id: glow, cx: '0.5', cy: '0.5', r: '0.5' },
        s('stop', { offset: '0', 'stop-color': '#d1fae5', 'stop-opacity': '0.3' }),
        s('stop', { offset: '0.3', 'stop-color': '#6ee7b7', 'stop-opacity': '0.18' }),
        s('stop', { offset: '0.6', 'stop-color': '#34d399', 'stop-opacity': '0.08' }),
        s('stop', { offset: '1', 'stop-color': '#34d399', 'stop-opacity': '0' })),
    ),
    s('circle', { cx: 256, cy: 256, r: 250, fill: `url(#${glow})` }),
    s('circle', { cx: 256, cy: 256, r: 26, fill: `url(#${grad})` }),
    s('g', { fill: 'none', stroke: `url(#${grad})`, 'stroke-width': stroke, 'stroke-linecap': 'round' }, arcs),
  );
}

/** The word mark "NUSK" with its gradient rule and the edition suffix under it; `extra` nodes
 *  follow the suffix (the About section adds its badge there). */
export function WordMark(...extra) {
  return h('div', { class: 'wordmark' },
    h('span', { class: 'wordmark-main', text: 'NUSK' }),
    h('span', { class: 'wordmark-sub' },
      h('span', { class: 'wordmark-line' }),
      h('span', { class: 'wordmark-suffix', text: 'DRAVEL' }),
      ...extra));
}
