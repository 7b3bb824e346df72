// Modal layers over the whole window: a dimmed backdrop with a box on it. Escape and a click on
// the backdrop call `onDismiss` (when given; `backdropDismisses` false leaves the backdrop out);
// clicks inside the box do not reach the backdrop.
import { h } from '../dom.js';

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
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    if (onDismiss) onDismiss();
  };
  backdrop.addEventListener('keydown', onKey);
  const returnFocus = document.activeElement;
  document.body.append(backdrop);
  let closed = false;
  return {
    el: backdrop,
    close() {
      if (closed) return;
      closed = true;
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
