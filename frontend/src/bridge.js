// The page half of the bridge to the native shell.
//
// Calls go out through window.webkit.messageHandlers.nusk.postMessage(text), text being the JSON
// {"cmd": name, "args": {...}}; the returned promise resolves with the JSON text {"ok": result} or
// {"err": error}. Messages from the native side arrive through window.__nuskBridge.dispatch(message)
// as {"event": name, "payload": value} or {"channel": id, "payload": value}.

const channels = new Map();
const eventListeners = new Map();
let nextChannelId = 1;

function handler() {
  return globalThis.window?.webkit?.messageHandlers?.nusk;
}

/** True when the page runs inside the desktop shell (its script bridge is present). */
export function inShell() {
  return handler() !== undefined && handler() !== null;
}

/** The error a call gets when the page runs outside the shell. */
export const NO_SHELL = 'The desktop shell is not available';

/** A page-side receiver of native messages; passed in command arguments as {"__channel": id}. */
export class Channel {
  constructor(onmessage = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  /** Stops delivery to this channel. */
  close() {
    channels.delete(this.id);
  }

  toJSON() {
    return { __channel: this.id };
  }
}

function parseReply(reply) {
  let msg = reply;
  if (typeof reply === 'string') {
    try {
      msg = JSON.parse(reply);
    } catch {
      throw `Malformed reply from the desktop shell: ${reply}`;
    }
  }
  if (msg !== null && typeof msg === 'object') {
    if ('err' in msg) throw msg.err;
    if ('ok' in msg) return msg.ok;
  }
  throw `Malformed reply from the desktop shell: ${JSON.stringify(msg)}`;
}

/**
 * Calls the native command `cmd` with one object of named arguments. Resolves with the
 * command's result, rejects with the shell's error value (usually a text such as
 * "Command foo not found").
 */
export async function invoke(cmd, args) {
  const h = handler();
  if (!h) throw NO_SHELL;
  const text = JSON.stringify({ cmd, args: args ?? {} });
  return parseReply(await h.postMessage(text));
}

/**
 * Subscribes `callback` to the app event `event` from any source. Resolves with a function
 * that ends the subscription; rejects (and keeps nothing) when the shell refuses it.
 */
export async function listen(event, callback) {
  const entry = { callback };
  let set = eventListeners.get(event);
  if (!set) eventListeners.set(event, (set = new Set()));
  set.add(entry);
  let eventId;
  try {
    eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
  } catch (e) {
    set.delete(entry);
    throw e;
  }
  return () => {
    if (!set.delete(entry)) return;
    invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

/** Entry point for the native side: delivers one message to its channel or event listeners. */
export function dispatch(message) {
  let msg = message;
  if (typeof msg === 'string') {
    try {
      msg = JSON.parse(msg);
    } catch {
      return;
    }
  }
  if (msg === null || typeof msg !== 'object') return;
  if (typeof msg.channel === 'number') {
    channels.get(msg.channel)?.onmessage(msg.payload);
  } else if (typeof msg.event === 'string') {
    for (const { callback } of [...(eventListeners.get(msg.event) ?? [])]) {
      callback({ event: msg.event, payload: msg.payload });
    }
  }
}

if (globalThis.window) globalThis.window.__nuskBridge = { dispatch };
