// Modal layers over the whole window: a dimmed backdrop with a box on it. While a layer is open
// it keeps the keyboard: Tab and Shift+Tab cycle among the box's own controls, and everything
// else in the document is inert (no focus, no clicks, no key actions); when it closes, the focus
// goes back to where it was. Escape and a click on the backdrop call `onDismiss` (when given;
// `backdropDismisses` false leaves the backdrop out); clicks inside the box do not reach the
// backdrop. Escape and Tab are heard on the whole document while a layer is open, so they work
// wherever the focus is (a click on the box's text leaves it on the page body), and only the
// layer opened last answers them.
import { h } from '../dom.js';

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

/** The controls inside `root` that Tab can reach, in document order. */
export function tabStops(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((x) => !x.disabled && !x.closest('[inert]') && x.getClientRects().length > 0);
}

/**
 * Keeps a Tab key press `e` inside `root`: from the last control Tab goes to the first, from the
 * first Shift+Tab goes to the last, and a focus anywhere else (outside, or on `root` itself) goes
 * to the first or, with Shift, the last; with no control it stays on `root`. Moves between inner
 * controls are the browser's.
 */
export function keepTabInside(root, e) {
  if (e.key !== 'Tab') return;
  const stops = tabStops(root);
  const active = document.activeElement;
  if (stops.length === 0) {
    e.preventDefault();
    root.focus({ preventScroll: true });
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!stops.includes(active) || active === (e.shiftKey ? first : last)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus({ preventScroll: true });
  }
}

const layers = [];
// The body's children this module made inert (others' inert flags are left alone).
const madeInert = new Set();

/** Everything in the body but the top layer is inert while a layer is open. */
function applyInert() {
  const top = layers.length ? layers[layers.length - 1].el : null;
  for (const el of [...madeInert]) {
    if (top === null || el === top || el.parentNode !== document.body) {
      el.inert = false;
      madeInert.delete(el);
    }
  }
  if (top === null) return;
  for (const el of document.body.children) {
    if (el === top || el.inert) continue;
    el.inert = true;
    madeInert.add(el);
  }
}

function onDocumentKey(e) {
  const top = layers[layers.length - 1];
  if (!top) return;
  if (e.key === 'Tab') keepTabInside(top.box, e);
  if (e.key !== 'Escape') return;
  e.preventDefault();
  e.stopPropagation();
  top.onDismiss?.();
}

/** Puts the focus back on `target`, or on the element that replaced it (same data-fkey). */
function restoreFocus(target, key) {
  const el = target?.isConnected ? target : key ? document.querySelector(`[data-fkey="${CSS.escape(key)}"]`) : null;
  if (el instanceof HTMLElement && !el.closest('[inert]')) el.focus({ preventScroll: true });
}

/** True while a modal layer holds the window: a dialog over its backdrop, or the settings drawer. */
export function modalLayerOpen() {
  return layers.length > 0 || document.querySelector('.drawer-root.open') !== null;
}

/**
 * Opens a modal with `box` (an element); returns {el, close()}. With `backdrop` (an element
 * holding `box`), that element is the layer: moved to the body and shown now, hidden again on
 * close and kept for the next opening; its clicks are its own business.
 */
export function openModal(box, { onDismiss = null, backdropDismisses = true, className = '', backdrop: kept = null } = {}) {
  const backdrop = kept ?? h('div', { class: `modal-backdrop ${className}`.trim() }, box);
  if (!kept) {
    backdrop.addEventListener('pointerdown', (e) => {
      if (e.target === backdrop) backdrop.dataset.pressed = '1';
    });
    backdrop.addEventListener('click', (e) => {
      const pressed = backdrop.dataset.pressed === '1';
      delete backdrop.dataset.pressed;
      if (e.target === backdrop && pressed && backdropDismisses && onDismiss) onDismiss();
    });
  }
  if (!box.hasAttribute('tabindex')) box.tabIndex = -1; // the focus has somewhere to be inside
  const returnFocus = document.activeElement;
  const entry = { el: backdrop, box, onDismiss, returnFocus, returnKey: returnFocus?.dataset?.fkey };
  if (layers.length === 0) document.addEventListener('keydown', onDocumentKey, { capture: true });
  layers.push(entry);
  if (backdrop.parentNode !== document.body) document.body.append(backdrop);
  backdrop.hidden = false;
  applyInert();
  let closed = false;
  return {
    el: backdrop,
    close() {
      if (closed) return;
      closed = true;
      const i = layers.indexOf(entry);
      const wasTop = i === layers.length - 1;
      // A layer closing under another hands its return place to the one above, whose own
      // return place was inside this layer or nowhere.
      const above = layers[i + 1];
      if (above && (!above.returnFocus?.isConnected || backdrop.contains(above.returnFocus))) {
        above.returnFocus = entry.returnFocus;
        above.returnKey = entry.returnKey;
      }
      layers.splice(i, 1);
      if (layers.length === 0) document.removeEventListener('keydown', onDocumentKey, { capture: true });
      if (kept) kept.hidden = true;
      else backdrop.remove();
      applyInert();
      if (wasTop) restoreFocus(entry.returnFocus, entry.returnKey);
    },
  };
}

/** Moves the focus into `root`, to its first field or button, unless `first` is given. */
export function focusInside(root, first = null) {
  const target = first ?? root.querySelector('input, select, textarea, button:not([disabled])');
  target?.focus({ preventScroll: true });
}
