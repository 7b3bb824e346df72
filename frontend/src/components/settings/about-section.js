// The About section: logo, word mark, version, motto, notice and two links.
import { h } from '../../dom.js';
import { CONTACT_URL, MOTTO, OWNER_NOTICE, SUPPORT_URL } from '../../product.js';
import { APP_VERSION } from '../../version.js';
import { Logo, WordMark } from '../logo.js';

export function AboutSection() {
  // External addresses open outside the application (the shell hands them to the system).
  const link = (text, href) => h('a', { class: 'btn btn-link', href, target: '_blank', rel: 'noopener noreferrer' }, text);
  const el = h('section', { class: 'settings-section section-about' },
    h('div', { class: 'about-brand' },
      Logo({ size: 64, stroke: 17, id: 'aboutLogo' }),
      WordMark(h('span', { class: 'badge badge-beta', text: 'BETA' }))),
    h('p', { class: 'tagline', text: 'Track preparation & song editor' }),
    h('dl', { class: 'rows' }, h('div', { class: 'row' }, h('dt', { text: 'Version' }), h('dd', { text: APP_VERSION }))),
    h('p', { class: 'motto', text: MOTTO }),
    h('p', { class: 'notice', text: OWNER_NOTICE }),
    h('div', { class: 'about-links' }, link('Support Development', SUPPORT_URL), link('Contact Us', CONTACT_URL)));
  return { el, destroy() {} };
}
