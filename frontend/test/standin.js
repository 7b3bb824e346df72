// A stand-in for the desktop shell's script bridge, installed where the page looks for it.
// By default it answers like the real shell with only the desktop commands: every other name is
// refused with "Command {name} not found", plugin commands with "... not allowed by ACL".
export const DESKTOP_COMMANDS = ['get_mixer_state', 'list_audio_devices', 'close_splashscreen'];

export function refusal(cmd) {
  return cmd.startsWith('plugin:') ? `Command ${cmd} not allowed by ACL` : `Command ${cmd} not found`;
}

/**
 * Answers one bridge message `text` as the shell would: `handlers` maps a command name to
 * fn(args) returning the result (or a promise of it); a thrown value becomes the refusal, and an
 * unlisted command is refused as the real shell refuses it. Records {cmd, args} in `calls`.
 */
export async function answer(handlers, calls, text) {
  const { cmd, args } = JSON.parse(text);
  calls.push({ cmd, args });
  const h = handlers[cmd] ?? (DESKTOP_COMMANDS.includes(cmd) ? () => null : undefined);
  if (!h) return JSON.stringify({ err: refusal(cmd) });
  try {
    const ok = await h(args);
    return JSON.stringify({ ok: ok === undefined ? null : ok });
  } catch (err) {
    return JSON.stringify({ err });
  }
}

/**
 * Installs the stand-in where the page looks for the bridge (see answer() for `handlers`).
 * Returns {calls, names()}, the calls as decoded from the JSON text sent.
 */
export function installShell(handlers = {}) {
  const calls = [];
  globalThis.window = globalThis.window ?? {};
  globalThis.window.webkit = { messageHandlers: { nusk: { postMessage: (text) => answer(handlers, calls, text) } } };
  return { calls, names: () => calls.map((c) => c.cmd) };
}

export function removeShell() {
  if (globalThis.window) delete globalThis.window.webkit;
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise((r) => setImmediate(r));
