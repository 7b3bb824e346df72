// Reducing a clip's peak blocks to the points of its waveform drawing. Peaks are stored flat,
// minimum then maximum per block of samples_per_peak samples.

/** The peak blocks [first, last) of the clip's visible part, or null when nothing is drawn. */
export function visibleBlocks(clip) {
  const peaks = clip.peaks_l ?? [];
  const blocks = Math.floor(peaks.length / 2);
  if (blocks === 0 || !(clip.trim_end_secs - clip.trim_start_secs > 0) || !(clip.samples_per_peak > 0)) return null;
  const firstSample = Math.floor(clip.trim_start_secs * clip.sample_rate);
  const lastSample = Math.ceil(clip.trim_end_secs * clip.sample_rate);
  const first = Math.floor(firstSample / clip.samples_per_peak);
  const last = Math.min(Math.ceil(lastSample / clip.samples_per_peak), blocks);
  return first < last ? { first, last } : null;
}

/**
 * Points {x, max, min} of one channel over a canvas `width` px wide: one point a block when there
 * are no more blocks than columns (x = index / blocks × width); otherwise the blocks are split into
 * equal runs, one a column, and each column takes the largest maximum and smallest minimum.
 */
export function columnPoints(peaks, first, last, width) {
  const n = last - first;
  const columns = Math.ceil(width);
  const points = [];
  if (n <= 0 || columns <= 0) return points;
  if (n <= columns) {
    for (let i = 0; i < n; i++) {
      const k = 2 * (first + i);
      points.push({ x: (i / n) * width, max: peaks[k + 1], min: peaks[k] });
    }
    return points;
  }
  for (let c = 0; c < columns; c++) {
    const from = first + Math.floor((c * n) / columns);
    const to = first + Math.floor(((c + 1) * n) / columns);
    let max = -Infinity;
    let min = Infinity;
    for (let b = from; b < to; b++) {
      max = Math.max(max, peaks[2 * b + 1]);
      min = Math.min(min, peaks[2 * b]);
    }
    points.push({ x: (c / columns) * width, max, min });
  }
  return points;
}

/** The closed outline of a channel: maxima left to right, then minima right to left. */
export function outline(points, centre, half) {
  const top = points.map((p) => [p.x, centre - p.max * half]);
  const bottom = points.map((p) => [p.x, centre - p.min * half]).reverse();
  return [...top, ...bottom];
}

/** True when the clip is drawn as two channels. */
export const isStereoDrawing = (clip) => Boolean(clip.is_stereo) && (clip.peaks_r?.length ?? 0) > 0;
