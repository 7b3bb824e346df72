// The library's loading dialog, a modal layer: working while `loading` is set; when it clears,
// "Ready" with a check mark for 1200 ms if the work succeeded, else closed at once (the failure
// already shows its error text). `setTimer`/`clearTimer` are injectable for tests.
import { h, s } from '../../dom.js';
import { libraryFailureCount, libraryState } from '../../stores/index.js';
import { Logo } from '../logo.js';
import { openModal } from '../modal.js';

export const DONE_MS = 1200;

export function LoadingDialog({ setTimer = globalThis.setTimeout, clearTimer = globalThis.clearTimeout } = {}) {
  const title = h('h3', { class: 'loading-title' });
  const line = h('p', { class: 'loading-line' }, 'Preparing', h('span', { class: 'loading-dots', 'aria-hidden': 'true' }));
  const bar = h('div', { class: 'loading-bar' }, h('div', { class: 'loading-band' }));
  const mark = h('div', { class: 'loading-mark' }, Logo({ size: 44, stroke: 17, id: 'loadingLogo' }));
  const check = h('div', { class: 'loading-check' },
    s('svg', { width: 44, height: 44, viewBox: '0 0 44 44', 'aria-hidden': 'true' },
      s('circle', { cx: 22, cy: 22, r: 21, fill: 'var(--color-success)' }),
      s('path', { class: 'check-path', d: 'M13 22.5l6 6 12-13', fill: 'none', stroke: '#fff', 'stroke-width': 3.5,
        'stroke-linecap': 'round', 'stroke-linejoin': 'round' })));
  const box = h('div', { class: 'loading-box', role: 'dialog', 'aria-modal': 'true', 'aria-live': 'polite', 'aria-label': 'Loading' },
    mark, check, title, line, bar);

  // A modal layer (the page behind it inert) while shown; the element stays in the document.
  const el = h('div', { class: 'modal-backdrop loading-dialog', hidden: true }, box);
  let modal = null;
  let state = 'hidden';
  let timer = null;
  let failuresBefore = 0;
  const show = (next) => {
    state = next;
    if (next === 'hidden') {
      modal?.close();
      modal = null;
      el.dataset.state = next;
      return;
    }
    if (!modal) {
      modal = openModal(box, { backdrop: el });
      box.focus({ preventScroll: true });
    }
    el.dataset.state = next;
    const working = next === 'working';
    mark.hidden = !working;
    line.hidden = !working;
    bar.hidden = !working;
    check.hidden = working;
    title.textContent = working ? 'Loading' : 'Ready';
    box.setAttribute('aria-label', title.textContent);
  };
  const unsub = libraryState.subscribe((l) => {
    if (l.loading) {
      if (timer !== null) clearTimer(timer);
      timer = null;
      if (state !== 'working') {
        failuresBefore = libraryFailureCount();
        show('working');
      }
    } else if (state === 'working') {
      if (libraryFailureCount() !== failuresBefore) {
        show('hidden');
        return;
      }
      show('done');
      timer = setTimer(() => {
        timer = null;
        show('hidden');
      }, DONE_MS);
    }
  });
  return {
    el,
    destroy() {
      unsub();
      if (timer !== null) clearTimer(timer);
      show('hidden');
    },
  };
}
