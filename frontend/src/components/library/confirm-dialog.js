// The confirm dialog of the library sidebar: a title, a body, "Cancel" and a confirming button.
// Resolves true when confirmed, false when cancelled (Cancel, Escape, or a click on the backdrop,
// which dialogs of the variant "danger" ignore).
import { h } from '../../dom.js';
import { openModal } from '../modal.js';

export function confirmDialog({ title, body, confirmLabel = 'Confirm', variant = 'danger' }) {
  return new Promise((resolve) => {
    let modal = null;
    const finish = (ok) => {
      modal.close();
      resolve(ok);
    };
    const cancel = h('button', { class: 'btn', type: 'button', text: 'Cancel', onclick: () => finish(false) });
    const confirm = h('button', {
      class: `btn btn-${variant === 'accent' ? 'accent' : 'danger'}`,
      type: 'button',
      text: confirmLabel,
      onclick: () => finish(true),
    });
    const box = h('div', { class: 'confirm-dialog', role: 'alertdialog', 'aria-modal': 'true', 'aria-label': title },
      h('h3', { class: 'dialog-title', text: title }),
      h('div', { class: 'dialog-body' }, ...[body].flat()),
      h('div', { class: 'dialog-actions' }, cancel, confirm));
    modal = openModal(box, {
      className: 'confirm-backdrop',
      onDismiss: () => finish(false),
      backdropDismisses: variant !== 'danger',
    });
    cancel.focus({ preventScroll: true });
  });
}

/** Body text with the name in double quotes and bold: before, "name", after. */
export function namedBody(before, name, after) {
  return h('p', null, before, h('strong', { text: `"${name}"` }), after);
}
