import { test } from 'node:test';
import assert from 'node:assert/strict';
import { barAtX, durationToWidth, positionToX, secondsToX, snapPosition, xToPosition, xToSeconds } from '../../src/editor/geometry.js';
import { clampZoom, wheelZoom, zoomIn, zoomOut } from '../../src/editor/zoom.js';
import { isLabelled, labelledBars, labelStep, showsBeats } from '../../src/editor/ruler.js';

test('positions and pixels', () => {
  assert.equal(positionToX(1, 1, 4, 120), 0);
  assert.equal(positionToX(3, 3, 4, 120), 300);
  assert.equal(positionToX(2, 2.5, 3, 120), 180);
  assert.deepEqual(xToPosition(300, 4, 120), { bar: 3, beat: 3 });
  assert.deepEqual(xToPosition(180, 3, 120), { bar: 2, beat: 2.5 });
  assert.equal(barAtX(239.9, 120), 2);
  // 2 s at 120 bpm in 4/4 is one bar.
  assert.equal(durationToWidth(2, 120, 4, 120), 120);
  assert.equal(durationToWidth(3, 90, 3, 80), 120);
  assert.equal(secondsToX(4, 120, 4, 100), 200);
  assert.equal(xToSeconds(200, 120, 4, 100), 4);
});

test('snapping per grid', () => {
  const cases = [
    // bar, beat, snap, n -> bar, beat
    [2, 3.4, 'off', 4, 2, 3.4],
    [2, 3.4, '1bar', 4, 2, 1],
    [2, 3.4, '1beat', 4, 2, 3],
    [2, 3.6, '1beat', 4, 2, 4],
    [2, 4.6, '1beat', 4, 3, 1],
    [1, 2.2, '1/2', 4, 1, 3],
    [1, 2.1, '1/4', 4, 1, 2],
    [1, 1.3, '1/8', 4, 1, 1.5],
    // 3/4 and "1/2": 1.5-beat steps.
    [1, 2.3, '1/2', 3, 1, 2.5],
    [1, 3.4, '1/2', 3, 2, 1],
    [2, 1.9, '1/2', 3, 2, 2.5],
    [1, 1.7, '1/2', 3, 1, 1],
  ];
  for (const [bar, beat, snap, n, wantBar, wantBeat] of cases) {
    assert.deepEqual(snapPosition(bar, beat, snap, n), { bar: wantBar, beat: wantBeat }, `${bar}:${beat} ${snap} in ${n}`);
  }
});

test('zoom steps, clamping and the wheel', () => {
  assert.deepEqual([zoomIn(120), zoomOut(120)], [160, 80]);
  assert.deepEqual([zoomIn(100), zoomOut(100)], [120, 80]);
  assert.deepEqual([zoomIn(800), zoomOut(20)], [800, 20]);
  assert.deepEqual([zoomIn(10), zoomOut(900)], [20, 800]);
  assert.deepEqual([clampZoom(3), clampZoom(99.5), clampZoom(1200), clampZoom(NaN)], [20, 100, 800, 20]);
  assert.deepEqual([wheelZoom(120, true), wheelZoom(120, false), wheelZoom(790, true), wheelZoom(21, false)], [138, 104, 800, 20]);
});

test('ruler labels and beat ticks by zoom', () => {
  assert.deepEqual([80, 79, 40, 39, 20, 19].map(labelStep), [1, 2, 2, 4, 4, 8]);
  assert.deepEqual(labelledBars(9, 40), [1, 2, 4, 6, 8]);
  assert.deepEqual(labelledBars(17, 19), [1, 8, 16]);
  assert.equal(isLabelled(1, 10), true);
  assert.deepEqual([showsBeats(40), showsBeats(39)], [true, false]);
});

test('the view store zooms by steps and keeps its zoom an integer within range', async () => {
  const { timelineView, setZoom, zoomIn: viewIn, zoomOut: viewOut, setSnap, setTool } = await import('../../src/editor/view.js');
  const { get } = await import('../../src/stores/store.js');
  assert.deepEqual(get(timelineView), { pixelsPerBar: 120, snapValue: '1beat', activeTool: 'cursor' });
  setZoom(100.4);
  viewIn();
  assert.equal(get(timelineView).pixelsPerBar, 120);
  viewOut();
  viewOut();
  assert.equal(get(timelineView).pixelsPerBar, 60);
  setZoom(5000);
  viewIn();
  assert.equal(get(timelineView).pixelsPerBar, 800);
  setSnap('1/4');
  setTool('scissors');
  assert.deepEqual(get(timelineView), { pixelsPerBar: 800, snapValue: '1/4', activeTool: 'scissors' });
});
