// Texts and addresses supplied by the product owner.
export const MOTTO = 'Built by musicians, for the stage.';
export const OWNER_NOTICE = '© 2026 NUSK. All rights reserved.';
export const SUPPORT_URL = 'https://nusk.example/support';
export const CONTACT_URL = 'mailto:contact@nusk.example';

export const LICENSE = {
  title: 'NUSK End User License Agreement',
  versionLine: 'Version 1.0 — January 2026',
  intro:
    'This agreement is between you and the makers of NUSK. By installing or using the software you agree to its terms. If you do not agree, do not install or use the software.',
  sections: [
    ['Grant of license', 'You may install and use the software on computers you own or control, for your own performances, rehearsals and productions.'],
    ['Restrictions', 'You may not sell, rent or sublicense the software, nor remove its notices. Reverse engineering is allowed only where the law permits it.'],
    ['Your content', 'Songs, recordings and setlists you make with the software are yours. The software does not send them anywhere without your action.'],
    ['Updates', 'The software may check for updates and install them when you choose to. Each update is verified before it is installed.'],
    ['No warranty', 'The software is provided "as is", without warranty of any kind. Check your show before you play it.'],
    ['Limitation of liability', 'To the extent the law allows, the makers are not liable for indirect or consequential damages arising from the use of the software.'],
    ['Termination', 'This license ends if you break its terms. On termination you must stop using the software and delete its copies.'],
  ],
};
