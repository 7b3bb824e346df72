// The song preview transport: load, play, pause, stop, seek, click, and a position poll
// that runs while the preview plays. It never shows what it is not doing: a failed command
// leaves its reason in `failure`, a failed load leaves nothing loaded, and a preview that stops
// answering its position polls counts as stopped.
import { invoke } from '../bridge.js';
import { failureText } from '../format.js';
import { get, patch, writable } from './store.js';

export const previewState = writable({
  loaded: false,
  isPlaying: false,
  positionSecs: 0,
  durationSecs: 0,
  sampleRate: 0,
  clickEnabled: true,
  // What went wrong last ("Play failed: …"), shown beside the transport; '' when nothing did.
  failure: '',
});

/** The timer functions of the position poll; tests replace them with a manual clock. */
export const pollTimers = {
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id),
};

export const POLL_INTERVAL_MS = 50;
/** Failed position polls in a row after which the preview counts as stopped. */
export const POLL_FAILURES_TO_STOP = 3;

let pollId = null;

function stopPoll() {
  if (pollId !== null) pollTimers.clearInterval(pollId);
  pollId = null;
}

/** Logs a failed preview command under `logText` and shows it as `shownText: reason`. */
function failed(logText, shownText, e, changes = {}) {
  console.error(logText, e);
  const failure = `${shownText}: ${failureText(e)}`;
  patch(previewState, { ...changes, failure });
  return { ok: false, error: failure };
}

function startPoll() {
  stopPoll();
  let misses = 0;
  const id = pollTimers.setInterval(async () => {
    let pos;
    try {
      pos = await invoke('preview_get_position');
    } catch (e) {
      // A failed poll is skipped; when the preview stops answering, it counts as stopped.
      if (pollId !== id || ++misses < POLL_FAILURES_TO_STOP) return;
      stopPoll();
      failed('Preview position failed:', 'Preview stopped', e, { isPlaying: false });
      return;
    }
    // An answer that arrives after the poll was stopped (stop, pause, reload) is stale.
    if (pollId !== id) return;
    misses = 0;
    patch(previewState, { positionSecs: pos.position_secs });
    if (get(previewState).isPlaying && !pos.is_playing) {
      patch(previewState, { isPlaying: false });
      stopPoll();
    }
  }, POLL_INTERVAL_MS);
  pollId = id;
}

/** Loads the preview of a song; resolves {ok: true}, or {ok: false, error} with the text shown. */
export async function previewLoad(songId) {
  try {
    const info = await invoke('preview_load', { songId });
    patch(previewState, {
      loaded: true,
      durationSecs: info.duration_secs,
      sampleRate: info.sample_rate,
      positionSecs: 0,
      isPlaying: false,
      failure: '',
    });
    stopPoll();
    return { ok: true };
  } catch (e) {
    // Nothing plays: an earlier song's preview is not shown as playing either.
    stopPoll();
    return failed('Failed to load preview engine:', 'Preview unavailable', e, { loaded: false, isPlaying: false });
  }
}

export async function previewPlay() {
  if (!get(previewState).loaded) return;
  try {
    await invoke('preview_play');
    patch(previewState, { isPlaying: true, failure: '' });
    startPoll();
  } catch (e) {
    failed('Preview play failed:', 'Play failed', e);
  }
}

export async function previewStop() {
  if (!get(previewState).loaded) return;
  try {
    await invoke('preview_stop');
    patch(previewState, { isPlaying: false, positionSecs: 0, failure: '' });
    stopPoll();
  } catch (e) {
    failed('Preview stop failed:', 'Stop failed', e);
  }
}

/** Pauses while playing (the position stays), plays otherwise. */
export async function previewToggle() {
  const s = get(previewState);
  if (!s.loaded) return;
  if (!s.isPlaying) return previewPlay();
  try {
    await invoke('preview_stop');
    patch(previewState, { isPlaying: false, failure: '' });
    stopPoll();
  } catch (e) {
    failed('Preview pause failed:', 'Pause failed', e);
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
    failed('Preview seek failed:', 'Seek failed', e);
  }
}

export async function previewSetClick(enabled) {
  if (!get(previewState).loaded) return;
  try {
    await invoke('preview_set_click', { enabled });
    patch(previewState, { clickEnabled: enabled });
  } catch (e) {
    failed('Set click enabled failed:', 'Click failed', e);
  }
}
