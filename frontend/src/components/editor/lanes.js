// The TEMPO, TIME SIG and REGIONS lanes. Each lane function builds its row from the editor's
// state; `ui` is the lane's own lasting state (its open popup), `ui.rerender()` redraws and
// `ui.openPopup(i)` opens popup i and gives it the focus once drawn.
import { h } from '../../dom.js';
import { REGION_COLORS, rgba, TEMPO_SPAN_COLORS, TIMESIG_SPAN_COLORS } from '../../editor/colors.js';
import { regionEndAt, regionFromDrag } from '../../editor/drags.js';
import { barAtX, positionToX } from '../../editor/geometry.js';
import {
  addRegion, addTempoEntry, addTimeSig, numeratorAtBar, removeTempoEntry, removeTimeSig, updateRegion, updateTempoEntry, updateTimeSig,
} from '../../stores/index.js';
import {
  button, field, keyboardLane, laneLabel, lanePopup, laneRow, numberInput, onEnter, oneDecimal, selectInput, startDrag, xIn,
} from './common.js';
import { openRegionDialog } from './dialogs.js';

const MARKER_EDGE_PX = 20;

/** Spans from each x to the next (the last to `end`), at least 2 px wide. */
function spans(xs, end, colors) {
  return xs.map((x, i) => {
    const to = i + 1 < xs.length ? xs[i + 1] : end;
    const c = colors[i % colors.length];
    return h('div', { class: 'span', style: `left:${x}px;width:${Math.max(2, to - x)}px;background:${rgba(c, 0.12)};border-left:2px solid #${c}` });
  });
}

function marker(x, text, title, onOpen) {
  const near = x < MARKER_EDGE_PX;
  const b = h('button', { class: `marker${near ? ' at-start' : ''}`, type: 'button', title, text, style: `left:${x}px`,
    onclick: (e) => {
      e.stopPropagation();
      onOpen();
    } });
  return b;
}

/** A lane with spans and markers whose lane click adds an entry (tempo and time signature). */
function markerLane({ kind, label, ui, view, xs, end, colors, markers, popup, onAdd }) {
  const body = h('div', { class: 'lane-body' }, ...spans(xs, end, colors), ...markers);
  if (popup) body.append(popup);
  const activate = (bar) => {
    if (ui.popup !== null) {
      ui.popup = null;
      ui.rerender();
    } else onAdd(bar);
  };
  body.addEventListener('click', (e) => activate(barAtX(xIn(body, e), view.pixelsPerBar)));
  keyboardLane(body, () => activate(1));
  return laneRow(kind, laneLabel(label), body, 48);
}

export function tempoLane(ed, view, ui) {
  const ppb = view.pixelsPerBar;
  const entries = ed.tempoEntries;
  const xs = entries.map((e) => positionToX(e.bar, e.beat, numeratorAtBar(e.bar), ppb));
  const close = () => ((ui.popup = null), ui.rerender());
  let popup = null;
  const open = entries[ui.popup];
  if (open) {
    const i = ui.popup;
    const bpm = numberInput(open.bpm, { min: 30, max: 300, step: 0.1, label: 'BPM' });
    const save = () => {
      const v = Number(bpm.value);
      if (bpm.value.trim() !== '' && Number.isFinite(v)) updateTempoEntry(i, { ...open, bpm: v });
      close();
    };
    popup = lanePopup({ title: `BPM at bar ${open.bar}`, x: xs[i], onClose: close,
      content: [onEnter(bpm, save)],
      buttons: [button('Delete', () => (removeTempoEntry(i), close()), 'btn btn-danger-outline'), button('Save', save, 'btn btn-accent')] });
  }
  const markers = entries.map((e, i) => marker(xs[i], `♦ ${oneDecimal(e.bpm)}`, `${e.bpm} BPM at bar ${e.bar}`, () => ui.openPopup(i)));
  const lastBpm = entries.length ? entries[entries.length - 1].bpm : 120;
  return markerLane({ kind: 'tempo', label: 'TEMPO', ui, view, xs, end: ed.totalBars * ppb, colors: TEMPO_SPAN_COLORS, markers, popup,
    onAdd: (bar) => addTempoEntry({ bar, beat: 1, bpm: lastBpm }) });
}

const NUMERATORS = Array.from({ length: 12 }, (_, i) => [i + 1, String(i + 1)]);
const DENOMINATORS = [2, 4, 8, 16].map((d) => [d, String(d)]);

export function timeSigLane(ed, view, ui) {
  const ppb = view.pixelsPerBar;
  const entries = ed.timeSigEntries;
  const xs = entries.map((e) => (e.bar - 1) * ppb);
  const close = () => ((ui.popup = null), ui.rerender());
  let popup = null;
  const open = entries[ui.popup];
  if (open) {
    const i = ui.popup;
    const num = selectInput(NUMERATORS, open.numerator, 'Numerator');
    const den = selectInput(DENOMINATORS, open.denominator, 'Denominator');
    const save = () => (updateTimeSig(i, { ...open, numerator: Number(num.value), denominator: Number(den.value) }), close());
    popup = lanePopup({ title: `Time Sig at bar ${open.bar}`, x: xs[i], onClose: close,
      content: [h('div', { class: 'sig-fields' }, num, h('span', { text: '/' }), den)],
      buttons: [button('Delete', () => (removeTimeSig(i), close()), 'btn btn-danger-outline'), button('Save', save, 'btn btn-accent')] });
  }
  const markers = entries.map((e, i) => {
    const text = `${e.numerator}/${e.denominator}`;
    return marker(xs[i], text, `${text} at bar ${e.bar}`, () => ui.openPopup(i));
  });
  return markerLane({ kind: 'timesig', label: 'TIME SIG', ui, view, xs, end: ed.totalBars * ppb, colors: TIMESIG_SPAN_COLORS, markers, popup,
    onAdd: (bar) => addTimeSig({ bar, numerator: 4, denominator: 4 }) });
}

const REGION_MIN_PX = 8;
const HANDLE_PX = 6;

export function regionsLane(ed, view, ui) {
  const ppb = view.pixelsPerBar;
  const body = h('div', { class: 'lane-body' });
  ed.regions.forEach((r, i) => {
    const x0 = positionToX(r.start_bar, r.start_beat, numeratorAtBar(r.start_bar), ppb);
    const x1 = positionToX(r.end_bar, r.end_beat, numeratorAtBar(r.end_bar), ppb);
    const width = Math.max(REGION_MIN_PX, x1 - x0);
    const left = h('div', { class: 'handle left' });
    const right = h('div', { class: 'handle right' });
    const block = h('div', { class: 'region', tabindex: 0, role: 'button', title: r.name, 'aria-label': `Region ${r.name}`, 'data-fkey': `region:${i}`,
      style: `left:${x0}px;width:${width}px;background:${rgba(r.color, 0.25)};border-left:3px solid #${r.color}` },
    h('span', { class: 'region-name', text: r.name }), left, right);
    block.addEventListener('dblclick', (e) => {
      e.stopPropagation();
      ui.dialog = openRegionDialog(i, r);
    });
    block.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        ui.dialog = openRegionDialog(i, r);
      }
    });
    block.addEventListener('pointerdown', (e) => e.stopPropagation());
    for (const [handle, end] of [[left, 'start'], [right, 'end']]) {
      handle.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.stopPropagation();
        startDrag(e, {
          onMove: (dx) => {
            if (end === 'start') {
              block.style.left = `${x0 + dx}px`;
              block.style.width = `${Math.max(REGION_MIN_PX, width - dx)}px`;
            } else block.style.width = `${Math.max(REGION_MIN_PX, width + dx)}px`;
          },
          onEnd: (dx, ev) => {
            if (dx === 0) return;
            const p = regionEndAt(xIn(body, ev), numeratorAtBar(r.start_bar), ppb, view.snapValue);
            updateRegion(i, end === 'start' ? { ...r, start_bar: p.bar, start_beat: p.beat } : { ...r, end_bar: p.bar, end_beat: p.beat });
          },
        });
      });
    }
    body.append(block);
  });
  const ghost = h('div', { class: 'region-ghost', hidden: true });
  body.append(ghost);
  body.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target !== body || (ui.dialog && ui.dialog.box.isConnected)) return;
    e.preventDefault();
    const start = xIn(body, e);
    startDrag(e, {
      onMove: (dx) => {
        ghost.hidden = false;
        ghost.style.left = `${Math.min(start, start + dx)}px`;
        ghost.style.width = `${Math.abs(dx)}px`;
      },
      onEnd: (dx) => {
        ghost.hidden = true;
        const span = regionFromDrag(start, start + dx, numeratorAtBar(1), ppb, view.snapValue);
        if (!span) return;
        const count = ed.regions.length;
        addRegion({ name: `Region ${count + 1}`, ...span, color: REGION_COLORS[count % REGION_COLORS.length] });
      },
    });
  });
  return laneRow('regions', laneLabel('REGIONS'), body, 48);
}
