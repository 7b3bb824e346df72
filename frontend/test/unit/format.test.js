import { test } from 'node:test';
import assert from 'node:assert/strict';
import { failureText, formatTime, megabytes, percentOf } from '../../src/format.js';

test('time display rounds to tenths and pads minutes and seconds', () => {
  const cases = [
    [0, '00:00.0'],
    [65.27, '01:05.3'],
    [59.96, '01:00.0'],
    [59.94, '00:59.9'],
    [9.05, '00:09.1'],
    [600, '10:00.0'],
    [6000.04, '100:00.0'],
  ];
  for (const [secs, text] of cases) assert.equal(formatTime(secs), text, `${secs}`);
});

test('progress figures', () => {
  assert.equal(percentOf(0, 0), 0);
  assert.equal(percentOf(512, 0), 0);
  assert.equal(percentOf(1, 3), 33);
  assert.equal(percentOf(2, 3), 67);
  assert.equal(percentOf(3, 3), 100);
  assert.equal(megabytes(0), '0.0');
  assert.equal(megabytes(1024 * 1024 * 12.34), '12.3');
  assert.equal(megabytes(1024 * 1024 * 12.36), '12.4');
});

test('failure text is the message, or the value as text', () => {
  assert.equal(failureText(new Error('disk full')), 'disk full');
  assert.equal(failureText('Command x not found'), 'Command x not found');
  assert.equal(failureText({ message: 'signature mismatch' }), 'signature mismatch');
  assert.equal(failureText(42), '42');
  assert.equal(failureText(null), 'null');
});
