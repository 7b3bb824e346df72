// The software-update flow of the Updates section: check, download and install, restart.
import { failureText } from '../format.js';
import { patch, writable } from '../stores/store.js';

export const IDLE = Object.freeze({ status: 'idle', version: '', notes: '', downloaded: 0, total: 0, errorText: '' });

/**
 * A flow over the updater client `{checkForUpdate, downloadAndInstall, relaunch}`. Its `state` is
 * a store; after dispose() late answers change nothing.
 */
export function createUpdateFlow(updater) {
  const state = writable({ ...IDLE });
  let handle = null;
  let disposed = false;
  const set = (fields) => {
    if (!disposed) patch(state, fields);
  };
  const fail = (e) => set({ status: 'error', errorText: failureText(e) });

  async function check() {
    set({ status: 'checking', errorText: '' });
    try {
      const update = await updater.checkForUpdate();
      if (disposed) return;
      if (update) {
        handle = update;
        set({ status: 'available', version: update.version ?? '', notes: update.body ?? '' });
      } else {
        set({ status: 'up-to-date' });
      }
    } catch (e) {
      fail(e);
    }
  }

  async function install() {
    if (!handle) return;
    set({ status: 'downloading', downloaded: 0, total: 0 });
    try {
      let downloaded = 0;
      await updater.downloadAndInstall(handle, (msg) => {
        if (msg?.event === 'Started') set({ total: msg.data?.contentLength ?? 0 });
        else if (msg?.event === 'Progress') set({ downloaded: (downloaded += msg.data?.chunkLength ?? 0) });
        else if (msg?.event === 'Finished') set({ status: 'ready' });
      });
      set({ status: 'ready' });
    } catch (e) {
      fail(e);
    }
  }

  async function restart() {
    try {
      await updater.relaunch();
    } catch (e) {
      fail(e);
    }
  }

  return {
    state,
    check,
    install,
    restart,
    dispose() {
      disposed = true;
    },
  };
}
