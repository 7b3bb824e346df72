import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatClipTime, movedClipStart, regionEndAt, regionFromDrag, trimmedEnd, trimmedStart } from '../../src/editor/drags.js';
import { splitStart, splitTimeAt } from '../../src/editor/split.js';

test('regions drawn by dragging', () => {
  assert.equal(regionFromDrag(100, 109.9, 4, 120, '1beat'), null);
  const right = regionFromDrag(30, 250, 4, 120, '1beat');
  assert.deepEqual(right, { start_bar: 1, start_beat: 2, end_bar: 3, end_beat: 1 });
  assert.deepEqual(regionFromDrag(250, 30, 4, 120, '1beat'), right, 'right to left starts from the left end');
  // Both ends snap to the same bar line: the end becomes the next bar.
  assert.deepEqual(regionFromDrag(118, 130, 4, 120, '1bar'), { start_bar: 1, start_beat: 1, end_bar: 2, end_beat: 1 });
  assert.deepEqual(regionEndAt(-40, 4, 120, 'off'), { bar: 1, beat: 1 });
});

// 120 bpm, 4/4, 120 px a bar: one bar is 2 s, so a pixel is 1/60 s.
const CLIP = { start_bar: 2, start_beat: 1, duration_secs: 10, trim_start_secs: 1, trim_end_secs: 6 };

test('moving and trimming clips', () => {
  assert.deepEqual(movedClipStart(CLIP, 60, 4, 120, '1beat'), { start_bar: 2, start_beat: 3 });
  assert.deepEqual(movedClipStart(CLIP, -500, 4, 120, 'off'), { start_bar: 1, start_beat: 1 });
  // Trimming the start by 30 px: 0.5 s more hidden, the clip starts 30 px later.
  assert.deepEqual(trimmedStart(CLIP, 30, 120, 4, 120, 'off'), { trim_start_secs: 1.5, start_bar: 2, start_beat: 2 });
  // Extending past the file's start stops at 0; the clip moves left by 1 s (60 px) only.
  assert.deepEqual(trimmedStart(CLIP, -600, 120, 4, 120, 'off'), { trim_start_secs: 0, start_bar: 1, start_beat: 3 });
  // At least 0.1 s stays visible.
  assert.equal(trimmedStart(CLIP, 10000, 120, 4, 120, 'off').trim_start_secs, 5.9);
  assert.deepEqual(trimmedEnd(CLIP, 60, 120, 4, 120), { trim_end_secs: 7 });
  assert.deepEqual(trimmedEnd(CLIP, 10000, 120, 4, 120), { trim_end_secs: 10 });
  assert.deepEqual(trimmedEnd(CLIP, -10000, 120, 4, 120), { trim_end_secs: 1.1 });
});

test('split rules', () => {
  assert.equal(splitTimeAt(CLIP, 0, 300), null);
  assert.equal(splitTimeAt(CLIP, 300, 300), null);
  assert.equal(splitTimeAt(CLIP, 150, 300), 3.5);
  // Clip at bar 2 (2 s); split 1.5 s into its visible part: 3.5 s is bar 2, beat 4 (rounded down).
  assert.deepEqual(splitStart(CLIP, 2.5, 120, 4), { start_bar: 2, start_beat: 4 });
  // Exactly on a beat despite floating-point error: 100 bpm, 0.6 s a beat.
  assert.deepEqual(splitStart({ start_bar: 1, start_beat: 1, trim_start_secs: 0 }, 1.8, 100, 4), { start_bar: 1, start_beat: 4 });
  assert.deepEqual(splitStart({ start_bar: 1, start_beat: 1, trim_start_secs: 0.2 }, 0.1, 120, 4), { start_bar: 1, start_beat: 1 });
});

test('clip times as m:ss.s', () => {
  assert.deepEqual([65.27, 59.96, 0, 600.04].map(formatClipTime), ['1:05.3', '1:00.0', '0:00.0', '10:00.0']);
});
