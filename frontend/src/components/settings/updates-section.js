// The Updates section: runs a check as soon as it is shown and leads through download, install
// and restart. Each showing has its own flow; destroy() discards it.
import { h } from '../../dom.js';
import { megabytes, percentOf } from '../../format.js';
import { createUpdateFlow } from '../../update/flow.js';
import * as defaultUpdater from '../../update/client.js';
import { APP_VERSION } from '../../version.js';
import { checkIcon, errorIcon } from '../icons.js';

export function UpdatesSection(updater = defaultUpdater) {
  const flow = createUpdateFlow(updater);
  const badge = h('span', { class: 'badge badge-new', text: 'New' });
  const body = h('div', { class: 'update-body', 'aria-live': 'polite' });
  const el = h('section', { class: 'settings-section section-updates' },
    h('h3', { class: 'section-title' }, 'Software Update', badge), body);

  const button = (text, onclick) => h('button', { class: 'btn btn-primary', type: 'button', onclick }, text);
  const statusLine = (icon, text, cls) => h('div', { class: `update-status ${cls}` }, icon, h('span', { text }));

  function view(s) {
    switch (s.status) {
      case 'idle':
      case 'checking':
        return [statusLine(h('span', { class: 'spinner', 'aria-hidden': 'true' }), 'Checking for updates...', 'checking')];
      case 'up-to-date':
        return [statusLine(checkIcon(), `You're up to date (${APP_VERSION})`, 'ok'), button('Check again', flow.check)];
      case 'available':
        return [
          h('dl', { class: 'rows' },
            h('div', { class: 'row' }, h('dt', { text: 'Current' }), h('dd', { text: APP_VERSION })),
            h('div', { class: 'row' }, h('dt', { text: 'Available' }), h('dd', { class: 'accent', text: s.version }))),
          s.notes ? h('pre', { class: 'release-notes', text: s.notes }) : null,
          button('Download & Install', flow.install),
        ];
      case 'downloading': {
        const pct = percentOf(s.downloaded, s.total);
        return [
          h('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': pct },
            h('div', { class: 'progress-fill', style: `width: ${pct}%` })),
          h('div', { class: 'progress-text', text: s.total > 0 ? `${megabytes(s.downloaded)} / ${megabytes(s.total)} MB (${pct}%)` : 'Downloading...' }),
        ];
      }
      case 'ready':
        return [statusLine(checkIcon(), 'Update installed. Restart to apply.', 'ok'), button('Restart Now', flow.restart)];
      case 'error':
        return [statusLine(errorIcon(), s.errorText, 'error'), button('Retry', flow.check)];
      default:
        return [];
    }
  }

  let shown = null;
  const unsub = flow.state.subscribe((s) => {
    badge.hidden = s.status !== 'available';
    // Rebuild only when the status changes, so progress updates keep the focus where it is.
    if (s.status === shown && s.status === 'downloading') {
      const pct = percentOf(s.downloaded, s.total);
      body.querySelector('.progress-fill').style.width = `${pct}%`;
      body.querySelector('.progress').setAttribute('aria-valuenow', pct);
      body.querySelector('.progress-text').textContent =
        s.total > 0 ? `${megabytes(s.downloaded)} / ${megabytes(s.total)} MB (${pct}%)` : 'Downloading...';
      return;
    }
    const hadFocus = body.contains(document.activeElement);
    shown = s.status;
    body.replaceChildren(...view(s).filter(Boolean));
    if (hadFocus) body.querySelector('button')?.focus();
  });
  flow.check();

  return {
    el,
    destroy() {
      unsub();
      flow.dispose();
    },
  };
}
