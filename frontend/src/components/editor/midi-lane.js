// One lane per MIDI track: its events as pills in packed rows, the event popup and the track's
// dialog on a double-click of its label.
import { h } from '../../dom.js';
import { rgba } from '../../editor/colors.js';
import { barAtX, positionToX } from '../../editor/geometry.js';
import { laneHeight, packRows, rowTop } from '../../editor/midi-rows.js';
import { addMidiEvent, numeratorAtBar, removeMidiEvent, updateMidiEvent } from '../../stores/index.js';
import {
  button, field, keyboardLane, laneLabel, lanePopup, laneRow, numberInput, onEnter, selectInput, xIn,
} from './common.js';
import { openMidiTrackDialog } from './dialogs.js';

const pillText = (e) => (e.event_type === 'cc' ? `CC ${e.param1}:${e.param2}` : `PC ${e.param1}`);
const CHANNELS = Array.from({ length: 16 }, (_, i) => [i + 1, String(i + 1)]);

function eventPopup(ti, ei, ev, x, close, ui) {
  const type = selectInput([['pc', 'Program Change'], ['cc', 'Control Change']], ev.event_type, 'Type');
  const ch = selectInput(CHANNELS, ev.channel, 'Ch');
  const p1 = numberInput(ev.param1, { min: 0, max: 127, label: ev.event_type === 'cc' ? 'Controller' : 'Program' });
  const p2 = numberInput(ev.param2, { min: 0, max: 127, label: 'Value' });
  const p1Field = field(ev.event_type === 'cc' ? 'Controller' : 'Program', p1);
  const p2Field = field('Value', p2);
  const sync = () => {
    const cc = type.value === 'cc';
    p1Field.querySelector('.field-label').textContent = cc ? 'Controller' : 'Program';
    p1.setAttribute('aria-label', cc ? 'Controller' : 'Program');
    p2Field.hidden = !cc;
  };
  type.addEventListener('change', sync);
  sync();
  const int = (input) => Math.min(127, Math.max(0, Math.round(Number(input.value) || 0)));
  const save = () => {
    const cc = type.value === 'cc';
    updateMidiEvent(ti, ei, { bar: ev.bar, beat: ev.beat, channel: Number(ch.value), event_type: type.value, param1: int(p1), param2: cc ? int(p2) : 0 });
    close();
  };
  onEnter(p1, save);
  onEnter(p2, save);
  return lanePopup({ title: `MIDI event — bar ${ev.bar}:${ev.beat}`, x, onClose: close,
    content: [field('Type', type), field('Ch', ch), p1Field, p2Field],
    buttons: [button('Delete', () => (removeMidiEvent(ti, ei), close()), 'btn btn-danger-outline'), button('Save', save, 'btn btn-accent')] });
}

export function midiLane(ti, track, ed, view, ui) {
  const ppb = view.pixelsPerBar;
  const xs = track.events.map((e) => positionToX(e.bar, e.beat, numeratorAtBar(e.bar), ppb));
  const rows = packRows(xs);
  const height = laneHeight(rows);
  const body = h('div', { class: 'lane-body', style: `border-left:3px solid #${track.color}` });
  const close = () => ((ui.popup = null), ui.rerender());
  track.events.forEach((e, i) => {
    const text = pillText(e);
    body.append(h('button', { class: 'pill', type: 'button', text, title: `${text} ch${e.channel} at bar ${e.bar}:${e.beat}`,
      style: `left:${xs[i]}px;top:${rowTop(rows[i])}px;background:${rgba(track.color, 0.35)};border-color:#${track.color}`,
      onclick: (ev) => {
        ev.stopPropagation();
        ui.openPopup(i);
      } }));
  });
  const open = track.events[ui.popup];
  if (open) body.append(eventPopup(ti, ui.popup, open, xs[ui.popup], close, ui));
  const activate = (bar) => {
    if (ui.popup !== null) return close();
    addMidiEvent(ti, { bar, beat: 1, channel: track.midi_channel || 1, event_type: 'pc', param1: 0, param2: 0 });
  };
  body.addEventListener('click', (e) => activate(barAtX(xIn(body, e), ppb)));
  keyboardLane(body, () => activate(1));
  // The name ends with "…" when the column is too narrow; the tooltip gives it whole.
  const label = laneLabel(h('span', { class: 'lane-name', text: track.name }),
    { title: `${track.name}\nDouble-click to edit track`, tabindex: 0, 'data-fkey': `midi-label:${ti}` });
  label.addEventListener('dblclick', () => openMidiTrackDialog(ti, track));
  label.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      openMidiTrackDialog(ti, track);
    }
  });
  return laneRow('midi', label, body, height);
}
