// Timeline geometry: bar and beat positions against pixels, snapping, and widths of durations.
// n is the number of beats in the bar, ppb the pixels per bar.

/** Left edge of a position: ((bar - 1) + (beat - 1) / n) × ppb. */
export function positionToX(bar, beat, n, ppb) {
  return (bar - 1 + (beat - 1) / n) * ppb;
}

/** The position at x; the beat may be fractional. */
export function xToPosition(x, n, ppb) {
  const r = x / ppb;
  const whole = Math.floor(r);
  return { bar: whole + 1, beat: (r - whole) * n + 1 };
}

/** Width of `seconds` at `bpm` with n beats a bar. */
export function durationToWidth(seconds, bpm, n, ppb) {
  return (seconds / ((60 / bpm) * n)) * ppb;
}

/** Snap values in menu order, with their labels. */
export const SNAP_VALUES = [
  ['1bar', 'Bar'],
  ['1beat', 'Beat'],
  ['1/2', '1/2'],
  ['1/4', '1/4'],
  ['1/8', '1/8'],
  ['off', 'Off'],
];

/** Grid of a snap value in beats ("1/2" of a bar is n / 2 beats); null for "off" and "1bar". */
export function snapGrid(snap, n) {
  switch (snap) {
    case '1beat': return 1;
    case '1/2': return n / 2;
    case '1/4': return n / 4;
    case '1/8': return n / 8;
    default: return null;
  }
}

/** Snaps a position to the grid of `snap`; "off" leaves it, "1bar" moves it to beat 1. */
export function snapPosition(bar, beat, snap, n) {
  if (snap === '1bar') return { bar, beat: 1 };
  const g = snapGrid(snap, n);
  if (g === null) return { bar, beat };
  const i = (bar - 1) * n + (beat - 1);
  const o = Math.round(i / g) * g;
  const b = Math.floor(o / n) + 1;
  return { bar: b, beat: o - (b - 1) * n + 1 };
}

/** The timeline's time axis: one tempo and numerator for the whole song. */
export function secondsToX(seconds, bpm, n, ppb) {
  return ((seconds * bpm) / 60 / n) * ppb;
}

export function xToSeconds(x, bpm, n, ppb) {
  return ((x / ppb) * n * 60) / bpm;
}

/** The bar a click at x falls in. */
export function barAtX(x, ppb) {
  return Math.floor(x / ppb) + 1;
}
