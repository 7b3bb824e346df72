// Pieces shared by the timeline's lanes: the lane row, drags, lane popups and number fields.
import { h } from '../../dom.js';

/** Width of the lane labels at the timeline's left edge. */
export const LABEL_WIDTH = 96;

/** Rounds to one decimal for display (120 -> "120", 96.54 -> "96.5"). */
export const oneDecimal = (v) => String(Math.round(Number(v) * 10) / 10);

/** A lane: its label (kept at the left edge) and its body, `height` px high. */
export function laneRow(kind, label, body, height) {
  const row = h('div', { class: `lane lane-${kind}`, style: `height:${height}px` }, label, body);
  return row;
}

/** The label cell of a lane. */
export const laneLabel = (text, attrs = {}) => h('div', { class: 'lane-label', ...attrs }, text);

/**
 * Follows a pointer drag from the press `e`: `onMove(dx, ev)` with the horizontal travel, and
 * `onEnd(dx, ev)` when the button is released anywhere in the window.
 */
export function startDrag(e, { onMove = () => {}, onEnd = () => {} }) {
  const x0 = e.clientX;
  const move = (ev) => onMove(ev.clientX - x0, ev);
  const up = (ev) => {
    globalThis.removeEventListener('pointermove', move);
    globalThis.removeEventListener('pointerup', up);
    globalThis.removeEventListener('pointercancel', up);
    onEnd(ev.clientX - x0, ev);
  };
  globalThis.addEventListener('pointermove', move);
  globalThis.addEventListener('pointerup', up);
  globalThis.addEventListener('pointercancel', up);
}

/** The x of a pointer event within `el` (its left edge at 0). */
export const xIn = (el, e) => e.clientX - el.getBoundingClientRect().left;

/** A labelled field. */
export const field = (label, input) => h('label', { class: 'field' }, h('span', { class: 'field-label', text: label }), input);

export function numberInput(value, { min, max, step, label } = {}) {
  return h('input', { type: 'number', value: String(value), min, max, step, 'aria-label': label });
}

export function selectInput(options, value, label) {
  const sel = h('select', { 'aria-label': label }, ...options.map(([v, text]) => h('option', { value: String(v), text })));
  sel.value = String(value);
  return sel;
}

/**
 * A lane popup at `x` under the lane: a title with a close button, `content`, and the buttons.
 * Clicks and keys inside stay inside; Escape closes.
 */
export function lanePopup({ title, x, content, onClose, buttons }) {
  const close = h('button', { class: 'popup-close', type: 'button', title: 'Close', 'aria-label': 'Close', text: '×', onclick: onClose });
  const el = h('div', { class: 'lane-popup', role: 'dialog', 'aria-label': title, style: `left:${Math.max(0, x)}px` },
    h('div', { class: 'popup-head' }, h('span', { class: 'popup-title', text: title }), close),
    h('div', { class: 'popup-body' }, ...content),
    h('div', { class: 'popup-actions' }, ...buttons));
  for (const t of ['click', 'pointerdown', 'dblclick']) el.addEventListener(t, (e) => e.stopPropagation());
  el.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    }
  });
  return el;
}

export const button = (text, onclick, cls = 'btn') => h('button', { class: cls, type: 'button', text, onclick });

/** Calls `fn` on Enter in `input`. */
export function onEnter(input, fn) {
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      fn();
    }
  });
  return input;
}

/** Makes a lane body answer Enter like a click at its start (keyboard use of the lane). */
export function keyboardLane(body, onActivate) {
  body.tabIndex = 0;
  body.addEventListener('keydown', (e) => {
    if (e.target !== body || e.key !== 'Enter') return;
    e.preventDefault();
    onActivate();
  });
}
