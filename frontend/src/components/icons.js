// Line icons of the header and the drawer, drawn in the current text colour.
import { s } from '../dom.js';

const icon = (...paths) =>
  s('svg', { class: 'icon', width: 18, height: 18, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
    'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' }, ...paths);

export const playIcon = () => icon(s('path', { d: 'M7 4.5v15l12-7.5z', fill: 'currentColor' }));
export const pauseIcon = () =>
  icon(s('rect', { x: 6, y: 4.5, width: 4, height: 15, rx: 1, fill: 'currentColor' }),
    s('rect', { x: 14, y: 4.5, width: 4, height: 15, rx: 1, fill: 'currentColor' }));
export const stopIcon = () => icon(s('rect', { x: 5.5, y: 5.5, width: 13, height: 13, rx: 1.5, fill: 'currentColor' }));
export const clickIcon = () => icon(s('path', { d: 'M9 3h6l4 18H5z' }), s('path', { d: 'M12 15l5-9' }));
export const saveIcon = () =>
  icon(s('path', { d: 'M5 3h11l3 3v15H5z' }), s('path', { d: 'M8 3v5h7V3' }), s('rect', { x: 8, y: 13, width: 8, height: 6 }));
export const updateIcon = () => icon(s('path', { d: 'M12 3v12' }), s('path', { d: 'M7 10l5 5 5-5' }), s('path', { d: 'M5 20h14' }));
/** Outline of a gear with `teeth` teeth around (12, 12): square-ish teeth between two radii. */
function gearPath(teeth = 8, outer = 10, inner = 7.5) {
  const step = 360 / teeth;
  const at = (r, deg) => {
    const a = (deg * Math.PI) / 180;
    return `${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`;
  };
  const points = [];
  for (let i = 0; i < teeth; i++) {
    const c = i * step;
    points.push(at(inner, c - step * 0.3), at(outer, c - step * 0.17), at(outer, c + step * 0.17), at(inner, c + step * 0.3));
  }
  return `M${points.join('L')}Z`;
}
const GEAR = gearPath();
export const settingsIcon = () => icon(s('path', { d: GEAR }), s('circle', { cx: 12, cy: 12, r: 3 }));
export const closeIcon = () => icon(s('path', { d: 'M6 6l12 12M18 6L6 18' }));
export const checkIcon = () => icon(s('circle', { cx: 12, cy: 12, r: 10 }), s('path', { d: 'M7.5 12.5l3 3 6-6.5' }));
export const errorIcon = () => icon(s('circle', { cx: 12, cy: 12, r: 10 }), s('path', { d: 'M12 7v6M12 17h.01' }));
