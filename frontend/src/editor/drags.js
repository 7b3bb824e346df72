// What the timeline's drags store when the mouse is released: new regions, region ends, clip
// moves and trims. Pure: the lanes hand in the drag's travel and the tempo at the start bar.
import { formatTime } from '../format.js';
import { positionToX, snapPosition, xToPosition } from './geometry.js';

export const MIN_REGION_DRAG_PX = 10;
export const MIN_VISIBLE_SECS = 0.1;

const snapped = (x, n, ppb, snap) => {
  const p = xToPosition(x, n, ppb);
  return snapPosition(p.bar, p.beat, snap, n);
};
const after = (a, b) => a.bar > b.bar || (a.bar === b.bar && a.beat > b.beat);

/**
 * The span of a region drawn from x0 to x1 (either direction), with the numerator at bar 1; null
 * for a drag under 10 px. An end not after the start becomes the next bar's first beat.
 */
export function regionFromDrag(x0, x1, n, ppb, snap) {
  if (Math.abs(x1 - x0) < MIN_REGION_DRAG_PX) return null;
  const start = snapped(Math.min(x0, x1), n, ppb, snap);
  let end = snapped(Math.max(x0, x1), n, ppb, snap);
  if (!after(end, start)) end = { bar: start.bar + 1, beat: 1 };
  return { start_bar: start.bar, start_beat: start.beat, end_bar: end.bar, end_beat: end.beat };
}

/** A region end moved to the released x (numerator at the region's start bar), snapped. */
export function regionEndAt(x, n, ppb, snap) {
  return snapped(Math.max(0, x), n, ppb, snap);
}

/** A clip moved by `travel` px: its new start, snapped, never before the timeline's start. */
export function movedClipStart(clip, travel, n, ppb, snap) {
  const p = snapped(Math.max(0, positionToX(clip.start_bar, clip.start_beat, n, ppb) + travel), n, ppb, snap);
  return { start_bar: p.bar, start_beat: p.beat };
}

const secondsPerPixel = (bpm, n, ppb) => ((60 / bpm) * n) / ppb;

/**
 * The left handle moved by `travel` px: trim start within 0 .. trim end - 0.1, and the clip's
 * start moved by the width of that change (not before the timeline's start), snapped.
 */
export function trimmedStart(clip, travel, bpm, n, ppb, snap) {
  const spp = secondsPerPixel(bpm, n, ppb);
  const trimStart = Math.min(Math.max(clip.trim_start_secs + travel * spp, 0), clip.trim_end_secs - MIN_VISIBLE_SECS);
  const shift = (trimStart - clip.trim_start_secs) / spp;
  const p = snapped(Math.max(0, positionToX(clip.start_bar, clip.start_beat, n, ppb) + shift), n, ppb, snap);
  return { trim_start_secs: trimStart, start_bar: p.bar, start_beat: p.beat };
}

/** The right handle moved by `travel` px: trim end within trim start + 0.1 .. the file's length. */
export function trimmedEnd(clip, travel, bpm, n, ppb) {
  const spp = secondsPerPixel(bpm, n, ppb);
  const trimEnd = Math.min(Math.max(clip.trim_end_secs + travel * spp, clip.trim_start_secs + MIN_VISIBLE_SECS), clip.duration_secs);
  return { trim_end_secs: trimEnd };
}

/** Clip times as m:ss.s: minutes without leading zeros (65.27 -> "1:05.3"). */
export const formatClipTime = (seconds) => formatTime(seconds, 1);
