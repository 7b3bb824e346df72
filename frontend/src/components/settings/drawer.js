// The settings drawer: a backdrop and a panel sliding in from the right, with the Updates,
// License and About sections. Focus moves to the close button on opening and stays inside the
// panel while it is open.
import { h } from '../../dom.js';
import { closeSettings, drawerSection, layoutState } from '../../stores/layout.js';
import { AboutSection } from './about-section.js';
import { closeIcon } from '../icons.js';
import { LicenseSection } from './license-section.js';
import { keepTabInside } from '../modal.js';
import { UpdatesSection } from './updates-section.js';

const NAV = [
  ['updates', 'Updates'],
  ['license', 'License'],
  ['about', 'About'],
];
const SECTION_VIEWS = { updates: UpdatesSection, license: LicenseSection, about: AboutSection };

const SLIDE_MS = 200;
const EASE_OUT_CUBIC = 'cubic-bezier(0.33, 1, 0.68, 1)'; // 1 + (t - 1)^3

function motionMs() {
  return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ? 0.01 : SLIDE_MS;
}

export function SettingsDrawer() {
  const close = h('button', { class: 'drawer-close', type: 'button', title: 'Close settings', 'aria-label': 'Close settings',
    onclick: () => closeSettings() }, closeIcon());
  const navButtons = NAV.map(([id, label]) =>
    h('button', { class: 'nav-item', type: 'button', 'data-section': id, onclick: () => drawerSection.set(id) }, label));
  const content = h('div', { class: 'drawer-content' });
  const panel = h('aside', { class: 'drawer-panel', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'settings-title' },
    h('div', { class: 'drawer-header' }, h('h2', { id: 'settings-title', text: 'Settings' }), close),
    h('div', { class: 'drawer-body' }, h('nav', { class: 'drawer-nav', 'aria-label': 'Settings sections' }, navButtons), content));
  const backdrop = h('div', { class: 'drawer-backdrop', onclick: () => closeSettings() });
  const el = h('div', { class: 'drawer-root', hidden: true }, backdrop, panel);

  let open = false;
  let current = null; // {id, view}
  let returnFocus = null;

  function showSection(id) {
    if (current?.id === id) return;
    current?.view.destroy();
    const view = SECTION_VIEWS[id]();
    current = { id, view };
    content.replaceChildren(view.el);
    for (const b of navButtons) {
      const on = b.dataset.section === id;
      b.classList.toggle('active', on);
      if (on) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
  }

  function discardSection() {
    current?.view.destroy();
    current = null;
  }

  function animate(opening) {
    const ms = motionMs();
    const slide = [{ transform: 'translateX(520px)' }, { transform: 'translateX(0)' }];
    const fade = [{ opacity: 0 }, { opacity: 1 }];
    const opts = { duration: ms, easing: EASE_OUT_CUBIC, fill: 'both' };
    const a = panel.animate?.(opening ? slide : slide.reverse(), opts);
    backdrop.animate?.(opening ? fade : fade.reverse(), { duration: ms, easing: 'linear', fill: 'both' });
    return a ? a.finished.catch(() => {}) : Promise.resolve();
  }

  function setOpen(next) {
    if (next === open) return;
    open = next;
    if (open) {
      returnFocus = document.activeElement;
      el.hidden = false;
      el.classList.add('open');
      showSection(drawerSectionValue);
      animate(true);
      close.focus();
    } else {
      el.classList.remove('open');
      discardSection();
      animate(false).then(() => {
        if (!open) {
          el.hidden = true;
          content.replaceChildren();
        }
      });
      if (returnFocus && document.contains(returnFocus)) returnFocus.focus();
      returnFocus = null;
    }
  }

  // Tab and Shift+Tab wrap around inside the panel.
  panel.addEventListener('keydown', (e) => keepTabInside(panel, e));

  let drawerSectionValue = 'license';
  const unsubs = [
    drawerSection.subscribe((id) => {
      drawerSectionValue = id;
      if (open) showSection(id);
    }),
    layoutState.subscribe((l) => setOpen(l.settingsOpen)),
  ];

  return {
    el,
    destroy() {
      unsubs.forEach((u) => u());
      discardSection();
    },
  };
}
