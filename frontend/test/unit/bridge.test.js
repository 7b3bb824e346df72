import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Channel, dispatch, inShell, invoke, listen, NO_SHELL } from '../../src/bridge.js';
import { installShell, removeShell } from '../standin.js';

test('invoke sends the command and its named arguments as JSON and unwraps the answer', async () => {
  const shell = installShell({ echo: (args) => ({ got: args }) });
  assert.equal(inShell(), true);
  assert.deepEqual(await invoke('echo', { a: 1, b: 'x' }), { got: { a: 1, b: 'x' } });
  assert.deepEqual(await invoke('close_splashscreen'), null);
  assert.deepEqual(shell.calls, [
    { cmd: 'echo', args: { a: 1, b: 'x' } },
    { cmd: 'close_splashscreen', args: {} },
  ]);
});

test('refusals reject with the shell error value', async () => {
  installShell();
  await assert.rejects(invoke('list_songs'), (e) => e === 'Command list_songs not found');
  await assert.rejects(invoke('plugin:dialog|open', {}), (e) => e === 'Command plugin:dialog|open not allowed by ACL');
});

test('a malformed answer rejects instead of hanging', async () => {
  globalThis.window = { webkit: { messageHandlers: { nusk: { postMessage: async () => 'not json' } } } };
  await assert.rejects(invoke('x'), /Malformed reply/);
  globalThis.window.webkit.messageHandlers.nusk.postMessage = async () => '{"neither": 1}';
  await assert.rejects(invoke('x'), /Malformed reply/);
});

test('outside the shell every call is refused at once', async () => {
  removeShell();
  assert.equal(inShell(), false);
  await assert.rejects(invoke('preview_play'), (e) => e === NO_SHELL);
});

test('channels travel as {"__channel": id} and receive their messages', async () => {
  let sent;
  installShell({ download: (args) => (sent = args) });
  const got = [];
  const ch = new Channel((m) => got.push(m));
  await invoke('download', { rid: 3, onEvent: ch });
  assert.deepEqual(sent, { rid: 3, onEvent: { __channel: ch.id } });
  dispatch(JSON.stringify({ channel: ch.id, payload: { event: 'Started', data: { contentLength: 10 } } }));
  dispatch({ channel: ch.id + 1000, payload: 'lost' });
  ch.close();
  dispatch({ channel: ch.id, payload: 'after close' });
  assert.deepEqual(got, [{ event: 'Started', data: { contentLength: 10 } }]);
});

test('listen subscribes through the event plugin; dispatch delivers; unlisten stops', async () => {
  const shell = installShell({ 'plugin:event|listen': () => 7, 'plugin:event|unlisten': () => null });
  const got = [];
  const unlisten = await listen('show-about', (e) => got.push(e));
  dispatch('{"event":"show-about","payload":null}');
  dispatch('{"event":"show-license","payload":null}');
  dispatch('garbage');
  unlisten();
  dispatch('{"event":"show-about","payload":null}');
  assert.deepEqual(got, [{ event: 'show-about', payload: null }]);
  assert.deepEqual(shell.calls.map((c) => c.cmd), ['plugin:event|listen', 'plugin:event|unlisten']);
  assert.deepEqual(shell.calls[0].args, { event: 'show-about', target: { kind: 'Any' } });
  assert.deepEqual(shell.calls[1].args, { event: 'show-about', eventId: 7 });
});

test('a refused subscription keeps no listener', async () => {
  installShell();
  const got = [];
  await assert.rejects(listen('show-about', (e) => got.push(e)), (e) => e === 'Command plugin:event|listen not allowed by ACL');
  dispatch({ event: 'show-about', payload: null });
  assert.deepEqual(got, []);
});
