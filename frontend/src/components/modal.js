// Modal layers over the whole window: a dimmed backdrop with a box on it. Escape and a click on
// the backdrop call `onDismiss` (when given; `backdropDismisses` false leaves the backdrop out);
// clicks inside the box do not reach the backdrop. Escape is heard on the whole document while
// the modal is open, so it works wherever the focus is (a click on the box's text leaves it on
// the page body), and only the modal opened last answers it.
import { h } from '../dom.js';

const open = [];

function onDocumentKey(e) {
  const top = open[open.length - 1];
  if (e.key !== 'Escape' || !top) return;
  e.preventDefault();
  e.stopPropagation();
  top.onDismiss?.();
}

/** True while a modal layer holds the window: a dialog over its backdrop, or the settings drawer. */
export function modalLayerOpen() {
  return document.querySelector('.modal-backdrop:not([hidden]), .drawer-root.open') !== null;
}

/** Opens a modal with `box` (an element); returns {el, close()}. */
export function openModal(box, { onDismiss = null, backdropDismisses = true, className = '' } = {}) {
  const backdrop = h('div', { class: `modal-backdrop ${className}`.trim() }, box);
  backdrop.addEventListener('pointerdown', (e) => {
    if (e.target === backdrop) backdrop.dataset.pressed = '1';
  });
  backdrop.addEventListener('click', (e) => {
    const pressed = backdrop.dataset.pressed === '1';
    delete backdrop.dataset.pressed;
    if (e.target === backdrop && pressed && backdropDismisses && onDismiss) onDismiss();
  });
  const entry = { onDismiss };
  if (open.length === 0) document.addEventListener('keydown', onDocumentKey, { capture: true });
  open.push(entry);
  const returnFocus = document.activeElement;
  document.body.append(backdrop);
  let closed = false;
  return {
    el: backdrop,
    close() {
      if (closed) return;
      closed = true;
      open.splice(open.indexOf(entry), 1);
      if (open.length === 0) document.removeEventListener('keydown', onDocumentKey, { capture: true });
      backdrop.remove();
      if (returnFocus instanceof HTMLElement && returnFocus.isConnected) returnFocus.focus({ preventScroll: true });
    },
  };
}

/** Moves the focus into `root`, to its first field or button, unless `first` is given. */
export function focusInside(root, first = null) {
  const target = first ?? root.querySelector('input, select, textarea, button:not([disabled])');
  target?.focus({ preventScroll: true });
}
