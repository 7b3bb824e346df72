// Clients of the shell's updater and process plugins.
import { Channel, invoke } from '../bridge.js';

/** Asks for a newer release: null when there is none, else the update's record
 *  ({rid, version, body, ...}); `rid` is the handle the download needs. */
export async function checkForUpdate() {
  return (await invoke('plugin:updater|check')) ?? null;
}

/** Downloads and installs `update`; `onEvent` receives {event: "Started"|"Progress"|"Finished", data}. */
export async function downloadAndInstall(update, onEvent) {
  const channel = new Channel(onEvent);
  try {
    await invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
  } finally {
    channel.close();
  }
}

/** Restarts the application. */
export async function relaunch() {
  await invoke('plugin:process|restart');
}
