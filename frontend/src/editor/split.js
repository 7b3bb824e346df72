// Where the second part of a split audio clip starts.

// Beat positions within this distance of a whole beat count as that beat, so a split exactly on
// a beat is not pushed one beat early by floating-point error.
const BEAT_EPSILON = 1e-9;

/**
 * Start of the second part when `clip` is split at `t` seconds of its file, at tempo `bpm` and
 * `numerator` beats a bar (both taken at the clip's start bar). The beat is rounded down to a
 * whole beat. Returns {start_bar, start_beat}.
 */
export function splitStart(clip, t, bpm, numerator) {
  const s0 = ((clip.start_bar - 1) * numerator + (clip.start_beat - 1)) * 60 / bpm;
  const s1 = s0 + (t - clip.trim_start_secs);
  if (s1 <= 0) return { start_bar: 1, start_beat: 1 };
  let b = (s1 * bpm) / 60;
  const nearest = Math.round(b);
  if (Math.abs(b - nearest) < BEAT_EPSILON) b = nearest;
  const bar = Math.floor(b / numerator) + 1;
  const beat = Math.floor(b - (bar - 1) * numerator) + 1;
  return { start_bar: bar, start_beat: beat };
}

/** True when `t` lies strictly inside the clip's visible part, where a split is possible. */
export function canSplitAt(clip, t) {
  return t > clip.trim_start_secs && t < clip.trim_end_secs;
}

/** The two parts of `clip` split at `t`, or null when the split is not possible there. */
export function splitClip(clip, t, bpm, numerator) {
  if (!canSplitAt(clip, t)) return null;
  const first = { ...clip, trim_end_secs: t };
  const second = { ...clip, ...splitStart(clip, t, bpm, numerator), trim_start_secs: t, name: `${clip.name} (2)` };
  return [first, second];
}

/** File time of a scissors press `c` px into a clip drawn `width` px wide, or null off the clip. */
export function splitTimeAt(clip, c, width) {
  if (!(c > 0 && c < width)) return null;
  return clip.trim_start_secs + (c / width) * (clip.trim_end_secs - clip.trim_start_secs);
}
