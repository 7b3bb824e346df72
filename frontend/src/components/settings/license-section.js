// The License section: the licence agreement in a scrolling box.
import { h } from '../../dom.js';
import { LICENSE, OWNER_NOTICE } from '../../product.js';

export function LicenseSection() {
  const el = h('section', { class: 'settings-section section-license' },
    h('div', { class: 'license-text', tabindex: 0 },
      h('h3', { text: LICENSE.title }),
      h('p', { class: 'license-version', text: LICENSE.versionLine }),
      h('p', { text: LICENSE.intro }),
      h('ol', null, LICENSE.sections.map(([title, text]) => h('li', null, h('strong', { text: title }), h('p', { text })))),
      h('p', { class: 'notice', text: OWNER_NOTICE })));
  return { el, destroy() {} };
}
