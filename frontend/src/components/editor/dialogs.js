// The editor's dialogs: "Edit Region", "Edit Audio Clip" and the MIDI track dialog. Each sits
// over a backdrop; a click on the backdrop or Escape closes it without saving.
import { h } from '../../dom.js';
import { formatClipTime } from '../../editor/drags.js';
import {
  addMidiTrack, nextMidiTrackColor, removeAudioClip, removeMidiTrack, removeRegion, updateAudioClip, updateMidiTrack, updateRegion,
} from '../../stores/index.js';
import { focusInside, openModal } from '../modal.js';
import { ColorPicker } from './color-picker.js';
import { button, field, numberInput, onEnter, selectInput } from './common.js';

function dialog(title, body, actions) {
  const box = h('div', { class: 'dialog editor-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
    h('h3', { class: 'dialog-title', text: title }), h('div', { class: 'dialog-fields' }, ...body), h('div', { class: 'dialog-actions' }, ...actions));
  let modal = null;
  const close = () => modal.close();
  modal = openModal(box, { onDismiss: close });
  return { box, close, focus: () => focusInside(box) };
}

const num = (input, fallback) => {
  const v = Number(input.value);
  return Number.isFinite(v) && input.value.trim() !== '' ? Math.max(1, v) : fallback;
};

export function openRegionDialog(index, region) {
  const name = h('input', { type: 'text', value: region.name, 'aria-label': 'Name' });
  const sb = numberInput(region.start_bar, { min: 1, label: 'Start Bar' });
  const sbeat = numberInput(region.start_beat, { min: 1, step: 'any', label: 'Start Beat' });
  const eb = numberInput(region.end_bar, { min: 1, label: 'End Bar' });
  const ebeat = numberInput(region.end_beat, { min: 1, step: 'any', label: 'End Beat' });
  const color = ColorPicker(region.color);
  let d = null;
  const save = () => {
    updateRegion(index, {
      ...region,
      name: name.value,
      start_bar: num(sb, region.start_bar),
      start_beat: num(sbeat, region.start_beat),
      end_bar: num(eb, region.end_bar),
      end_beat: num(ebeat, region.end_beat),
      color: color.value(),
    });
    d.close();
  };
  d = dialog('Edit Region', [
    field('Name', onEnter(name, save)),
    h('div', { class: 'field-pair' }, field('Start Bar', sb), field('Beat', sbeat)),
    h('div', { class: 'field-pair' }, field('End Bar', eb), field('Beat', ebeat)),
    h('div', { class: 'field' }, h('span', { class: 'field-label', text: 'Color' }), color.el),
  ], [
    button('Delete', () => (removeRegion(index), d.close()), 'btn btn-danger-outline'),
    h('span', { class: 'spacer' }),
    button('Cancel', () => d.close()),
    button('Save', save, 'btn btn-accent'),
  ]);
  d.focus();
  return d;
}

const baseName = (path) => String(path ?? '').split(/[\\/]/).pop();

export function openClipDialog(index, clip) {
  const name = h('input', { type: 'text', value: clip.name, 'aria-label': 'Name' });
  const color = ColorPicker(clip.color);
  const info = (label, value, title) => h('div', { class: 'info-row' },
    h('span', { class: 'field-label', text: label }), h('span', { class: 'info-value', text: value, title }));
  let d = null;
  const save = () => {
    updateAudioClip(index, { ...clip, name: name.value, color: color.value() });
    d.close();
  };
  d = dialog('Edit Audio Clip', [
    field('Name', onEnter(name, save)),
    h('div', { class: 'field' }, h('span', { class: 'field-label', text: 'Color' }), color.el),
    info('File', baseName(clip.file_path), clip.file_path),
    info('Duration', formatClipTime(clip.duration_secs)),
    info('Visible', formatClipTime(clip.trim_end_secs - clip.trim_start_secs)),
    info('Format', `${clip.is_stereo ? 'Stereo' : 'Mono'} · ${clip.sample_rate / 1000}kHz`),
    info('Position', `Bar ${clip.start_bar}, Beat ${clip.start_beat}`),
  ], [
    button('Delete', () => (removeAudioClip(index), d.close()), 'btn btn-danger-outline'),
    h('span', { class: 'spacer' }),
    button('Cancel', () => d.close()),
    button('Save', save, 'btn btn-accent'),
  ]);
  d.focus();
  return d;
}

const CHANNELS = Array.from({ length: 16 }, (_, i) => [i + 1, String(i + 1)]);

/** The MIDI track dialog: a new track when `index` is null. */
export function openMidiTrackDialog(index, track) {
  const isNew = index === null;
  const t = track ?? { name: '', file_path: '', output_port_name: '', midi_channel: 1, channel_mode: 'remap', color: nextMidiTrackColor(), events: [] };
  const name = h('input', { type: 'text', value: t.name, 'aria-label': 'Name' });
  const port = h('input', { type: 'text', value: t.output_port_name ?? '', placeholder: '(optional)', 'aria-label': 'Output Port' });
  const channel = selectInput(CHANNELS, t.midi_channel || 1, 'MIDI Channel');
  const mode = selectInput([['remap', 'Remap'], ['passthrough', 'Passthrough']], t.channel_mode ?? 'remap', 'Channel Mode');
  const color = ColorPicker(t.color);
  let d = null;
  const confirm = () => {
    const trimmed = name.value.trim();
    if (trimmed === '') return;
    const next = {
      name: trimmed,
      file_path: isNew ? '' : t.file_path,
      output_port_name: port.value,
      midi_channel: Number(channel.value),
      channel_mode: mode.value,
      color: color.value(),
      events: isNew ? [] : t.events,
    };
    if (isNew) addMidiTrack(next);
    else updateMidiTrack(index, next);
    d.close();
  };
  d = dialog(isNew ? 'New MIDI Track' : 'Edit MIDI Track', [
    field('Name', onEnter(name, confirm)),
    field('Output Port', port),
    h('div', { class: 'field-pair' }, field('MIDI Channel', channel), field('Channel Mode', mode)),
    h('div', { class: 'field' }, h('span', { class: 'field-label', text: 'Color' }), color.el),
  ], [
    isNew ? null : button('Delete', () => (removeMidiTrack(index), d.close()), 'btn btn-danger-outline'),
    h('span', { class: 'spacer' }),
    button('Cancel', () => d.close()),
    button(isNew ? 'Create' : 'Save', confirm, 'btn btn-accent'),
  ]);
  d.focus();
  return d;
}
