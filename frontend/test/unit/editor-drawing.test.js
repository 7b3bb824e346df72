import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseColor, rgba } from '../../src/editor/colors.js';
import { fitLeft, placeBelowOrAbove, uncoveredWidths } from '../../src/editor/fit.js';
import { laneHeight, packRows, rowTop } from '../../src/editor/midi-rows.js';
import { columnPoints, isStereoDrawing, outline, visibleBlocks } from '../../src/editor/waveform.js';

test('colour parsing with per-component defaults', () => {
  assert.deepEqual(parseColor('00AAFF'), { r: 0, g: 170, b: 255 });
  assert.deepEqual(parseColor('ff8800'), { r: 255, g: 136, b: 0 });
  assert.deepEqual(parseColor('zz'), { r: 59, g: 130, b: 246 });
  assert.deepEqual(parseColor('FFG0'), { r: 255, g: 130, b: 246 });
  assert.deepEqual(parseColor('12'), { r: 18, g: 130, b: 246 });
  assert.deepEqual(parseColor(null), { r: 59, g: 130, b: 246 });
  assert.equal(rgba('00AAFF', 0.35), 'rgba(0, 170, 255, 0.35)');
});

test('MIDI pills pack into rows; the lane grows with them', () => {
  assert.deepEqual(packRows([]), []);
  assert.equal(laneHeight([]), 48);
  const same = packRows([100, 100]);
  assert.deepEqual(same, [0, 1]);
  assert.equal(laneHeight(same), 66);
  assert.deepEqual(packRows([0, 4.9, 5, 2, 200]), [0, 1, 0, 2, 0]);
  // Moving down only past events in the row reached, in list order.
  assert.deepEqual(packRows([10, 12, 11]), [0, 1, 2]);
  assert.deepEqual(packRows([10, 30, 12, 31]), [0, 0, 1, 1]);
  assert.deepEqual([rowTop(0), rowTop(2)], [22, 66]);
  assert.equal(laneHeight([0, 1, 2]), 88);
});

const clip = (fields) => ({ trim_start_secs: 0, trim_end_secs: 1, sample_rate: 1000, samples_per_peak: 100, is_stereo: false, peaks_l: [], peaks_r: [], ...fields });
const flat = (blocks) => blocks.flatMap(([min, max]) => [min, max]);

test('visible peak blocks', () => {
  const peaks = flat(Array.from({ length: 20 }, () => [-0.5, 0.5]));
  assert.equal(visibleBlocks(clip({})), null, 'no peaks');
  assert.equal(visibleBlocks(clip({ peaks_l: peaks, trim_start_secs: 1, trim_end_secs: 1 })), null, 'nothing visible');
  assert.deepEqual(visibleBlocks(clip({ peaks_l: peaks })), { first: 0, last: 10 });
  assert.deepEqual(visibleBlocks(clip({ peaks_l: peaks, trim_start_secs: 0.25, trim_end_secs: 0.801 })), { first: 2, last: 9 });
  assert.deepEqual(visibleBlocks(clip({ peaks_l: peaks, trim_end_secs: 5 })), { first: 0, last: 20 }, 'never past the peaks');
  assert.equal(isStereoDrawing(clip({ is_stereo: true })), false);
  assert.equal(isStereoDrawing(clip({ is_stereo: true, peaks_r: [0, 0] })), true);
});

test('waveform columns: one point a block, or the extremes of equal runs', () => {
  const peaks = flat([[-0.1, 0.2], [-0.3, 0.4], [-0.5, 0.6], [-0.2, 0.9], [-0.8, 0.1]]);
  assert.deepEqual(columnPoints(peaks, 1, 4, 30), [
    { x: 0, max: 0.4, min: -0.3 }, { x: 10, max: 0.6, min: -0.5 }, { x: 20, max: 0.9, min: -0.2 },
  ]);
  // Five blocks on 2.5 px: three columns, runs [0,1) [1,3) [3,5).
  assert.deepEqual(columnPoints(peaks, 0, 5, 2.5).map((p) => [p.max, p.min]), [[0.2, -0.1], [0.6, -0.5], [0.9, -0.8]]);
  assert.deepEqual(columnPoints(peaks, 0, 5, 0), []);
  assert.deepEqual(outline([{ x: 0, max: 0.5, min: -0.5 }, { x: 4, max: 1, min: 0 }], 32, 32), [[0, 16], [4, 0], [4, 32], [0, 48]]);
});

test('overlapped clips: each keeps the free part at its left edge', () => {
  const cases = [
    // boxes in drawing order -> free widths
    [[{ x: 0, width: 100 }], [100]],
    [[{ x: 0, width: 100 }, { x: 30, width: 100 }], [30, 100]],
    [[{ x: 0, width: 100 }, { x: 100, width: 50 }], [100, 50]], // touching is not covering
    [[{ x: 0, width: 200 }, { x: 150, width: 20 }, { x: 40, width: 20 }], [40, 20, 20]], // the nearest later start counts
    [[{ x: 50, width: 100 }, { x: 0, width: 60 }], [0, 60]], // a later clip over the left edge hides it
    [[{ x: 50, width: 100 }, { x: 50, width: 10 }], [0, 10]], // same start: the later one is on top
    [[{ x: 50, width: 100 }, { x: 0, width: 50 }], [100, 50]],
  ];
  for (const [boxes, want] of cases) assert.deepEqual(uncoveredWidths(boxes), want, JSON.stringify(boxes));
});

test('a popup is moved left to end inside the room, never left of its start', () => {
  const cases = [
    // left, width, min, max -> left
    [100, 200, 96, 1400, 100],
    [1300, 220, 96, 1400, 1180],
    [1300, 2000, 96, 1400, 96], // wider than the room: starts at the room's left
    [50, 200, 96, 1400, 96],
  ];
  for (const [left, width, min, max, want] of cases) assert.equal(fitLeft(left, width, min, max), want);
});

test('a popup passing the bottom opens above its lane when it fits there, else is scrolled into view', () => {
  const cases = [
    // height, top (below the lane), lane top, area top, area bottom -> place
    [200, 420, 350, 120, 560, { above: true, scrollBy: 0 }], // 148 above the popup's bottom at 348
    [200, 420, 300, 120, 560, { above: false, scrollBy: 60 }], // no room above: scrolled by the overhang
    [500, 420, 300, 120, 560, { above: false, scrollBy: 300 }], // taller than the area: its top stays in view
    [200, 420, 322, 120, 560, { above: true, scrollBy: 0 }], // exactly fits above
  ];
  for (const [height, top, laneTop, areaTop, areaBottom, want] of cases) {
    assert.deepEqual(placeBelowOrAbove(height, top, laneTop, areaTop, areaBottom), want, JSON.stringify({ height, top, laneTop }));
  }
});
