// The song preview transport: load, play, pause, stop, seek, click, and a position poll
// that runs while the preview plays.
import { invoke } from '../bridge.js';
import { get, patch, writable } from '../store.js';

export const previewState = writable({
  loaded: false,
  isPlaying: false,
  positionSecs: 0,
  durationSecs: 0,
  sampleRate: 0,
  clickEnabled: true,
});

/** The timer functions of the position poll; tests replace them with a manual clock. */
export const pollTimers = {
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id),
};

export const POLL_INTERVAL_MS = 50;

let pollId = null;

function stopPoll() {
  if (pollId !== null) pollTimers.clearInterval(pollId);
  pollId = null;
}

function startPoll() {
  stopPoll();
  const id = pollTimers.setInterval(async () => {
    let pos;
    try {
      pos = await invoke('preview_get_position');
    } catch {
      return; // a failed poll is skipped; the next tick tries again
    }
    // An answer that arrives after the poll was stopped (stop, pause, reload) is stale.
    if (pollId !== id) return;
    patch(previewState, { positionSecs: pos.position_secs });
    if (get(previewState).isPlaying && !pos.is_playing) {
      patch(previewState, { isPlaying: false });
      stopPoll();
    }
  }, POLL_INTERVAL_MS);
  pollId = id;
}

export async function previewLoad(songId) {
  try {
    const info = await invoke('preview_load', { songId });
    patch(previewState, {
      loaded: true,
      durationSecs: info.duration_secs,
      sampleRate: info.sample_rate,
      positionSecs: 0,
      isPlaying: false,
    });
    stopPoll();
  } catch (e) {
    console.error('Failed to load preview engine:', e);
    patch(previewState, { loaded: false });
  }
}

export async function previewPlay() {
  if (!get(previewState).loaded) return;
  try {
    await invoke('preview_play');
    patch(previewState, { isPlaying: true });
    startPoll();
  } catch (e) {
    console.error('Preview play failed:', e);
  }
}

export async function previewStop() {
  if (!get(previewState).loaded) return;
  try {
    await invoke('preview_stop');
    patch(previewState, { isPlaying: false, positionSecs: 0 });
    stopPoll();
  } catch (e) {
    console.error('Preview stop failed:', e);
  }
}

/** Pauses while playing (the position stays), plays otherwise. */
export async function previewToggle() {
  const s = get(previewState);
  if (!s.loaded) return;
  if (!s.isPlaying) return previewPlay();
  try {
    await invoke('preview_stop');
    patch(previewState, { isPlaying: false });
    stopPoll();
  } catch (e) {
    console.error('Preview pause failed:', e);
  }
}

export async function previewSeek(seconds) {
  const s = get(previewState);
  if (!s.loaded) return;
  const positionSecs = Math.min(Math.max(seconds, 0), s.durationSecs);
  try {
    await invoke('preview_seek', { positionSecs });
    patch(previewState, { positionSecs });
  } catch (e) {
    console.error('Preview seek failed:', e);
  }
}

export async function previewSetClick(enabled) {
  if (!get(previewState).loaded) return;
  try {
    await invoke('preview_set_click', { enabled });
    patch(previewState, { clickEnabled: enabled });
  } catch (e) {
    console.error('Set click enabled failed:', e);
  }
}
