import { test } from 'node:test';
import assert from 'node:assert/strict';
import { get } from '../../src/stores/store.js';
import { createUpdateFlow } from '../../src/update/flow.js';
import { installShell, settle } from '../standin.js';
import * as updater from '../../src/update/client.js';
import { dispatch } from '../../src/bridge.js';

const UPDATE = { rid: 9, version: '0.71.0', body: 'Notes' };

test('check: available, up to date, or the failure text', async () => {
  const answers = [UPDATE, null, { rid: 2, version: '0.72.0' }];
  let i = 0;
  const flow = createUpdateFlow({ checkForUpdate: async () => {
    if (i === answers.length) throw new Error('network down');
    return answers[i++];
  } });
  assert.equal(get(flow.state).status, 'idle');
  const checking = flow.check();
  assert.equal(get(flow.state).status, 'checking');
  await checking;
  assert.deepEqual(get(flow.state), { status: 'available', version: '0.71.0', notes: 'Notes', downloaded: 0, total: 0, errorText: '' });
  await flow.check();
  assert.equal(get(flow.state).status, 'up-to-date');
  await flow.check();
  assert.equal(get(flow.state).notes, '', 'absent notes are empty');
  await flow.check();
  assert.deepEqual([get(flow.state).status, get(flow.state).errorText], ['error', 'network down']);
});

test('download: progress messages, then ready; a later failure turns to error', async () => {
  let send;
  let finish;
  const flow = createUpdateFlow({
    checkForUpdate: async () => UPDATE,
    downloadAndInstall: (handle, onEvent) => {
      assert.equal(handle, UPDATE);
      send = onEvent;
      return new Promise((res, rej) => (finish = { res, rej }));
    },
    relaunch: async () => { throw 'Command plugin:process|restart not allowed by ACL'; },
  });
  await flow.install(); // no handle yet: nothing
  assert.equal(get(flow.state).status, 'idle');
  await flow.check();
  const installing = flow.install();
  assert.equal(get(flow.state).status, 'downloading');
  send({ event: 'Started', data: { contentLength: 2048 } });
  send({ event: 'Progress', data: { chunkLength: 1000 } });
  send({ event: 'Progress', data: {} });
  send({ event: 'Progress', data: { chunkLength: 24 } });
  assert.deepEqual([get(flow.state).downloaded, get(flow.state).total], [1024, 2048]);
  send({ event: 'Finished' });
  assert.equal(get(flow.state).status, 'ready');
  finish.rej('signature verification failed');
  await installing;
  assert.deepEqual([get(flow.state).status, get(flow.state).errorText], ['error', 'signature verification failed']);
  await flow.restart();
  assert.equal(get(flow.state).errorText, 'Command plugin:process|restart not allowed by ACL');
});

test('a discarded flow ignores late answers', async () => {
  let answer;
  const flow = createUpdateFlow({ checkForUpdate: () => new Promise((r) => (answer = r)) });
  const checking = flow.check();
  flow.dispose();
  answer(UPDATE);
  await checking;
  assert.equal(get(flow.state).status, 'checking');
});

test('the updater client speaks the plugin commands with a progress channel', async () => {
  const shell = installShell({
    'plugin:updater|check': () => UPDATE,
    'plugin:updater|download_and_install': async ({ onEvent }) => {
      dispatch({ channel: onEvent.__channel, payload: { event: 'Started', data: { contentLength: 5 } } });
      dispatch({ channel: onEvent.__channel, payload: { event: 'Finished' } });
    },
  });
  const update = await updater.checkForUpdate();
  const got = [];
  await updater.downloadAndInstall(update, (m) => got.push(m.event));
  await assert.rejects(updater.relaunch(), (e) => e === 'Command plugin:process|restart not allowed by ACL');
  await settle();
  assert.deepEqual(got, ['Started', 'Finished']);
  assert.deepEqual(shell.calls.map((c) => c.cmd), ['plugin:updater|check', 'plugin:updater|download_and_install', 'plugin:process|restart']);
  assert.deepEqual(shell.calls[1].args, { rid: 9, onEvent: { __channel: shell.calls[1].args.onEvent.__channel } });
  assert.deepEqual(shell.calls[0].args, {});
});
