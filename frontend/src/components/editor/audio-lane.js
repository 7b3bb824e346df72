// The AUDIO lane: clips with their waveforms, moved, trimmed and split with the pointer.
import { h } from '../../dom.js';
import { rgba } from '../../editor/colors.js';
import { movedClipStart, trimmedEnd, trimmedStart } from '../../editor/drags.js';
import { uncoveredWidths } from '../../editor/fit.js';
import { durationToWidth, positionToX } from '../../editor/geometry.js';
import { splitTimeAt } from '../../editor/split.js';
import { bpmAtBar, numeratorAtBar, splitAudioClip, updateAudioClip } from '../../stores/index.js';
import { laneLabel, laneRow, startDrag } from './common.js';
import { openClipDialog } from './dialogs.js';
import { drawWaveform } from './waveform-canvas.js';

const MIN_CLIP_PX = 8;
const REDRAW_MS = 150;
// The name's inset from the clip's left edge and the room kept free on its right.
const NAME_INSET_PX = 6;
const NAME_GAP_PX = 4;

/**
 * `ui.canvases` keeps each clip's canvas across redraws of the lane, keyed by the clip object: a
 * clip is drawn at once when first shown, and 150 ms after the last change of its width, with a
 * shimmer meanwhile.
 */
function clipCanvas(ui, clip, width) {
  ui.canvases ??= new Map();
  let entry = ui.canvases.get(clip);
  if (!entry) {
    const canvas = h('canvas', { class: 'waveform' });
    drawWaveform(canvas, clip, width);
    entry = { canvas, width, timer: null, wrap: null };
    ui.canvases.set(clip, entry);
  } else if (entry.width !== width) {
    entry.width = width;
    clearTimeout(entry.timer);
    entry.pending = true;
    entry.timer = setTimeout(() => {
      entry.pending = false;
      drawWaveform(entry.canvas, clip, entry.width);
      entry.wrap?.classList.remove('shimmer');
    }, REDRAW_MS);
  }
  entry.canvas.style.width = `${Math.ceil(width)}px`;
  return entry;
}

export function audioLane(ed, view, ui) {
  const ppb = view.pixelsPerBar;
  const body = h('div', { class: 'lane-body' });
  const live = new Set();
  const boxes = ed.audioClips.map((clip) => {
    const n = numeratorAtBar(clip.start_bar);
    const bpm = bpmAtBar(clip.start_bar);
    const x = positionToX(clip.start_bar, clip.start_beat, n, ppb);
    return { n, bpm, x, width: Math.max(MIN_CLIP_PX, durationToWidth(clip.trim_end_secs - clip.trim_start_secs, bpm, n, ppb)) };
  });
  // A clip drawn later covers the ones under it: each name keeps to its clip's uncovered part.
  const free = uncoveredWidths(boxes);
  ed.audioClips.forEach((clip, i) => {
    const { n, bpm, x, width } = boxes[i];
    const nameRoom = free[i] - NAME_INSET_PX - NAME_GAP_PX;
    const entry = clipCanvas(ui, clip, width);
    live.add(clip);
    const left = h('div', { class: 'handle left' });
    const right = h('div', { class: 'handle right' });
    const el = h('div', { class: `clip${entry.pending ? ' shimmer' : ''}`, tabindex: 0, role: 'button', 'aria-label': `Clip ${clip.name}`,
      'data-fkey': `clip:${i}`,
      title: clip.name, style: `left:${x}px;width:${width}px;background:${rgba(clip.color, 0.15)};border-left:3px solid #${clip.color}` },
    entry.canvas, h('span', { class: 'clip-name', text: clip.name, hidden: nameRoom <= 0, style: `max-width:${Math.max(0, nameRoom)}px` }),
    left, right);
    entry.wrap = el;
    el.addEventListener('dblclick', () => openClipDialog(i, clip));
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        openClipDialog(i, clip);
      }
    });
    el.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.stopPropagation();
      const c = e.clientX - el.getBoundingClientRect().left;
      if (view.activeTool === 'scissors') {
        e.preventDefault();
        const t = splitTimeAt(clip, c, width);
        if (t !== null) splitAudioClip(i, t);
        return;
      }
      const kind = e.target === left ? 'trim-start' : e.target === right ? 'trim-end' : 'move';
      e.preventDefault();
      el.classList.add('dragging');
      startDrag(e, {
        onMove: (dx) => {
          if (kind === 'move') el.style.left = `${Math.max(0, x + dx)}px`;
          else if (kind === 'trim-end') el.style.width = `${Math.max(MIN_CLIP_PX, width + dx)}px`;
          else {
            const w = Math.max(MIN_CLIP_PX, width - dx);
            el.style.width = `${w}px`;
            el.style.left = `${x + width - w}px`;
          }
        },
        onEnd: (dx) => {
          el.classList.remove('dragging');
          if (dx === 0) return;
          const snap = view.snapValue;
          if (kind === 'move') updateAudioClip(i, { ...clip, ...movedClipStart(clip, dx, n, ppb, snap) });
          else if (kind === 'trim-start') updateAudioClip(i, { ...clip, ...trimmedStart(clip, dx, bpm, n, ppb, snap) });
          else updateAudioClip(i, { ...clip, ...trimmedEnd(clip, dx, bpm, n, ppb) });
        },
      });
    });
    body.append(el);
  });
  for (const [clip, entry] of ui.canvases ?? []) {
    if (!live.has(clip)) {
      clearTimeout(entry.timer);
      ui.canvases.delete(clip);
    }
  }
  return laneRow('audio', laneLabel('AUDIO'), body, 72);
}
