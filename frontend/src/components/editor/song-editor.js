// The editor of the open song: the toolbar above the timeline (ruler, lanes and playhead).
import { h } from '../../dom.js';
import { fitLeft, placeBelowOrAbove } from '../../editor/fit.js';
import { secondsToX, SNAP_VALUES, xToSeconds } from '../../editor/geometry.js';
import { labelledBars, showsBeats } from '../../editor/ruler.js';
import { setSnap, setTool, setZoom, timelineView, zoomIn, zoomOut } from '../../editor/view.js';
import { MAX_ZOOM, MIN_ZOOM, wheelZoom } from '../../editor/zoom.js';
import { get } from '../../stores/store.js';
import { editorState, importAudio, numeratorAtBar, previewSeek, previewState, setTotalBars } from '../../stores/index.js';
import { audioLane } from './audio-lane.js';
import { LABEL_WIDTH, oneDecimal } from './common.js';
import { openMidiTrackDialog } from './dialogs.js';
import { regionsLane, tempoLane, timeSigLane } from './lanes.js';
import { midiLane } from './midi-lane.js';
import { modalLayerOpen } from '../modal.js';

const SLIDER_APPLY_MS = 200;
const WHEEL_APPLY_MS = 150;
const POPUP_MARGIN_PX = 4;

function Toolbar() {
  const bpmBadge = h('span', { class: 'badge-tool', title: 'Tempo' });
  const sigBadge = h('span', { class: 'badge-tool', title: 'Time signature' });
  const importBtn = h('button', { class: 'tbtn', type: 'button', title: 'Import Audio', 'aria-label': 'Import Audio', text: 'Import' });
  importBtn.addEventListener('click', async () => {
    importBtn.disabled = true;
    importBtn.textContent = 'Importing...';
    try {
      await importAudio();
    } catch {
      // A refused dialog or import only ends the busy state.
    } finally {
      importBtn.disabled = false;
      importBtn.textContent = 'Import';
    }
  });
  const midiBtn = h('button', { class: 'tbtn', type: 'button', title: 'Add MIDI Track', 'aria-label': 'Add MIDI Track', text: 'MIDI',
    onclick: () => openMidiTrackDialog(null, null) });

  const snap = h('select', { class: 'snap-select', title: 'Snap', 'aria-label': 'Snap' },
    ...SNAP_VALUES.map(([v, label]) => h('option', { value: v, text: label })));
  snap.addEventListener('change', () => setSnap(snap.value));

  const out = h('button', { class: 'tbtn icon', type: 'button', title: 'Zoom out', 'aria-label': 'Zoom out', text: '−', onclick: () => zoomOut() });
  const into = h('button', { class: 'tbtn icon', type: 'button', title: 'Zoom in', 'aria-label': 'Zoom in', text: '+', onclick: () => zoomIn() });
  const slider = h('input', { class: 'zoom-slider', type: 'range', min: MIN_ZOOM, max: MAX_ZOOM, step: 1, 'aria-label': 'Zoom' });
  const zoomValue = h('span', { class: 'zoom-value' });
  const busy = h('div', { class: 'zoom-busy', hidden: true });
  let applyTimer = null;
  let busyTimer = null;
  slider.addEventListener('input', () => {
    zoomValue.textContent = slider.value;
    busy.hidden = false;
    clearTimeout(applyTimer);
    clearTimeout(busyTimer);
    applyTimer = setTimeout(() => {
      applyTimer = null;
      setZoom(Number(slider.value));
      busyTimer = setTimeout(() => (busy.hidden = true), SLIDER_APPLY_MS);
    }, SLIDER_APPLY_MS);
  });

  const scissors = h('button', { class: 'tbtn scissors', type: 'button', title: 'Scissors (split clip)', 'aria-label': 'Scissors (split clip)',
    text: '✂', onclick: () => setTool(get(timelineView).activeTool === 'scissors' ? 'cursor' : 'scissors') });
  const bars = h('input', { class: 'bars-field', type: 'number', min: 8, max: 999, 'aria-label': 'Bars' });
  bars.addEventListener('change', () => {
    const v = parseInt(bars.value, 10);
    setTotalBars(Number.isNaN(v) || v === 0 ? 64 : v);
  });

  const el = h('div', { class: 'toolbar' },
    h('div', { class: 'toolbar-left' }, bpmBadge, sigBadge, importBtn, midiBtn),
    h('div', { class: 'toolbar-centre' },
      h('label', { class: 'tool-field' }, h('span', { text: 'Snap' }), snap),
      h('div', { class: 'zoom' }, out, slider, zoomValue, into),
      scissors,
      h('label', { class: 'tool-field' }, h('span', { text: 'Bars' }), bars)),
    busy);

  return {
    el,
    render(ed, view) {
      const tempo = ed.tempoEntries[0];
      bpmBadge.textContent = `♩ ${oneDecimal(tempo ? tempo.bpm : 120)}`;
      const sig = ed.timeSigEntries[0];
      sigBadge.textContent = sig ? `${sig.numerator}/${sig.denominator}` : '4/4';
      snap.value = view.snapValue;
      if (applyTimer === null) {
        slider.value = String(view.pixelsPerBar);
        zoomValue.textContent = String(view.pixelsPerBar);
      }
      scissors.classList.toggle('active', view.activeTool === 'scissors');
      scissors.setAttribute('aria-pressed', String(view.activeTool === 'scissors'));
      if (document.activeElement !== bars) bars.value = String(ed.totalBars);
    },
  };
}

/** CSS backgrounds of bar lines every ppb and, from 40 px a bar, beat lines every ppb / n. */
function gridBackground(ppb, n, beatAlpha, beatHeight) {
  const layers = [`linear-gradient(to right, var(--border) 1px, transparent 1px) 0 0 / ${ppb}px 100% repeat-x`];
  if (showsBeats(ppb)) {
    layers.push(`linear-gradient(to right, color-mix(in srgb, var(--border) ${beatAlpha}%, transparent) 1px, transparent 1px) 0 100% / ${ppb / n}px ${beatHeight} repeat-x`);
  }
  return layers.join(', ');
}

export function SongEditor() {
  const toolbar = Toolbar();
  const ruler = h('div', { class: 'ruler' });
  const rulerRow = h('div', { class: 'ruler-row' }, h('div', { class: 'ruler-corner' }), ruler);
  const lanes = h('div', { class: 'lanes' });
  const grid = h('div', { class: 'timeline-grid' });
  const playhead = h('div', { class: 'playhead', hidden: true });
  const content = h('div', { class: 'timeline-content' }, grid, rulerRow, lanes, playhead);
  const timeline = h('div', { class: 'timeline' }, content);
  const el = h('div', { class: 'song-editor' }, toolbar.el, timeline);

  const rerender = () => render();
  // The lane whose popup takes the focus once the next render has drawn it.
  let focusLane = null;
  const lane = () => {
    const ui = { popup: null, rerender };
    ui.openPopup = (i) => {
      ui.popup = i;
      focusLane = ui;
      render();
    };
    return ui;
  };
  const uis = { tempo: lane(), sig: lane(), regions: lane(), audio: lane(), midi: [] };

  // Seeking: a click on the timeline's background or ruler while the preview is loaded.
  const timeAxis = () => {
    const ed = get(editorState);
    return { bpm: ed.tempoEntries[0]?.bpm ?? 120, n: numeratorAtBar(1), ppb: get(timelineView).pixelsPerBar };
  };
  content.addEventListener('click', (e) => {
    if (!(e.target === content || e.target === grid || e.target === ruler || e.target === lanes)) return;
    if (!get(previewState).loaded || get(timelineView).activeTool !== 'cursor') return;
    const x = e.clientX - content.getBoundingClientRect().left - LABEL_WIDTH;
    if (x < 0) return;
    const { bpm, n, ppb } = timeAxis();
    previewSeek(xToSeconds(x, bpm, n, ppb));
  });

  // Zoom by wheel with Control or Command held.
  let pending = null;
  let wheelTimer = null;
  timeline.addEventListener('wheel', (e) => {
    if (!(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    pending = wheelZoom(pending ?? get(timelineView).pixelsPerBar, e.deltaY < 0);
    clearTimeout(wheelTimer);
    wheelTimer = setTimeout(() => {
      setZoom(pending);
      pending = null;
    }, WHEEL_APPLY_MS);
  }, { passive: false });

  // Escape closes an open lane popup wherever the focus is (a click on the popup's text leaves
  // it on the page body); a dialog or the drawer above the editor keeps Escape for itself.
  const laneUis = () => [uis.tempo, uis.sig, uis.regions, uis.audio, ...uis.midi];
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented || modalLayerOpen()) return;
    const withPopup = laneUis().filter((u) => u.popup !== null);
    if (withPopup.length === 0) return;
    e.preventDefault();
    for (const u of withPopup) u.popup = null;
    render();
  });

  // A lane popup stays inside the timeline's visible part (right of the lane labels, under the
  // ruler), so its buttons are never cut off by the window's edge: it moves left to fit the right
  // edge; one that would pass the bottom edge opens upward above its lane when there is room
  // there, else the timeline scrolls it into view.
  function fitPopups() {
    if (timeline.clientWidth === 0) return; // not laid out (not in the page yet)
    const box = timeline.getBoundingClientRect();
    const min = box.left + LABEL_WIDTH;
    const max = box.left + timeline.clientWidth - POPUP_MARGIN_PX;
    const top = box.top + rulerRow.offsetHeight + POPUP_MARGIN_PX;
    const bottom = box.top + timeline.clientHeight - POPUP_MARGIN_PX;
    for (const popup of lanes.querySelectorAll('.lane-popup')) {
      const r = popup.getBoundingClientRect();
      const left = fitLeft(r.left, r.width, min, max);
      if (left !== r.left) popup.style.left = `${popup.offsetLeft + left - r.left}px`;
      if (r.bottom <= bottom) continue;
      const laneTop = popup.closest('.lane').getBoundingClientRect().top;
      const place = placeBelowOrAbove(r.height, r.top, laneTop, top, bottom);
      if (place.above) popup.classList.add('above');
      else timeline.scrollTop += place.scrollBy;
    }
  }
  function renderPlayhead() {
    const p = get(previewState);
    playhead.hidden = !p.loaded;
    if (!p.loaded) return;
    const { bpm, n, ppb } = timeAxis();
    playhead.style.left = `${LABEL_WIDTH + secondsToX(p.positionSecs, bpm, n, ppb)}px`;
  }

  function render() {
    const ed = get(editorState);
    if (ed.data === null) return;
    const view = get(timelineView);
    const ppb = view.pixelsPerBar;
    const n = numeratorAtBar(1);
    const width = ed.totalBars * ppb;
    toolbar.render(ed, view);
    content.style.width = `${LABEL_WIDTH + width}px`;
    grid.style.left = `${LABEL_WIDTH}px`;
    grid.style.width = `${width}px`;
    grid.style.background = gridBackground(ppb, n, 30, '100%');
    ruler.style.width = `${width}px`;
    ruler.style.background = gridBackground(ppb, n, 40, '12px');
    ruler.replaceChildren(...labelledBars(ed.totalBars, ppb).map((b) =>
      h('span', { class: 'bar-label', text: String(b), style: `left:${(b - 1) * ppb + 4}px` })));
    while (uis.midi.length < ed.midiTracks.length) uis.midi.push(lane());
    uis.midi.length = ed.midiTracks.length;
    const focused = document.activeElement;
    const focusKey = lanes.contains(focused) ? focused.getAttribute('aria-label') ?? focused.title : null;
    lanes.replaceChildren(
      tempoLane(ed, view, uis.tempo),
      timeSigLane(ed, view, uis.sig),
      regionsLane(ed, view, uis.regions),
      audioLane(ed, view, uis.audio),
      ...ed.midiTracks.map((t, i) => midiLane(i, t, ed, view, uis.midi[i])),
    );
    fitPopups();
    const opened = focusLane === null ? null : lanes.children[laneUis().indexOf(focusLane)];
    focusLane = null;
    if (opened) {
      opened.querySelector('.lane-popup :is(input, select)')?.focus({ preventScroll: true });
    } else if (focusKey) {
      [...lanes.querySelectorAll('[aria-label], [title]')].find((x) => (x.getAttribute('aria-label') ?? x.title) === focusKey)
        ?.focus({ preventScroll: true });
    }
    renderPlayhead();
  }

  let lastSong = null;
  editorState.subscribe((ed) => {
    if (ed.data !== lastSong) {
      // Another song: popups close.
      lastSong = ed.data;
      for (const u of laneUis()) u.popup = null;
    }
    render();
  });
  timelineView.subscribe(() => render());
  previewState.subscribe(() => renderPlayhead());
  return { el };
}
