import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runSteps } from '../../src/components/library/sidebar-util.js';

test('an action runs its steps in order and stops at the first failure, whatever form it takes', async () => {
  const cases = [
    [[{ ok: true }, { ok: true }], true, 2],
    [[{ ok: false, error: 'x' }, { ok: true }], false, 1],
    [[{ id: 'song' }, null, { ok: true }], false, 2], // createSong hands back null on failure
    [[undefined, 'throw', { ok: true }], false, 2], // loadSongEditor and saveEditor throw
  ];
  for (const [results, expected, calls] of cases) {
    let n = 0;
    const steps = results.map((r) => async () => {
      n++;
      if (r === 'throw') throw 'Command load_song_editor not found';
      return r;
    });
    assert.equal(await runSteps(...steps), expected);
    assert.equal(n, calls);
  }
});
