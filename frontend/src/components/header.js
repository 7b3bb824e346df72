// The header: logo zone, preview transport, the open song's name, and the save, update and
// settings buttons.
import { h } from '../dom.js';
import { get } from '../stores/store.js';
import { formatTime } from '../format.js';
import { headerState, layoutState, openSettingsAt, saveFromHeader, toggleSettings } from '../stores/layout.js';
import {
  editorState, previewSetClick, previewState, previewStop, previewToggle, refreshSongs, saveEditor,
} from '../stores/index.js';
import { Logo, WordMark } from './logo.js';
import { clickIcon, pauseIcon, playIcon, saveIcon, settingsIcon, stopIcon, updateIcon } from './icons.js';

export function Header() {
  const play = h('button', { class: 'hbtn play', type: 'button', title: 'Play / Pause (Space)', onclick: () => previewToggle() });
  const stop = h('button', { class: 'hbtn stop', type: 'button', title: 'Stop', 'aria-label': 'Stop', onclick: () => previewStop() }, stopIcon());
  const time = h('span', { class: 'time-display' });
  const click = h('button', { class: 'hbtn click', type: 'button', title: 'Click Track', 'aria-label': 'Click Track' }, clickIcon());
  // Why the preview is not doing what was asked: "Play failed: …", "Preview stopped: …".
  const previewFailed = h('span', { class: 'preview-failed', role: 'status', hidden: true });
  const transport = h('div', { class: 'transport' }, play, stop, time, click, previewFailed);

  const songName = h('div', { class: 'song-name' });

  const saveFailed = h('span', { class: 'save-failed', text: 'Save failed' });
  const save = h('button', { class: 'abtn save', type: 'button', title: 'Save (⌘S)', 'aria-label': 'Save',
    onclick: () => saveFromHeader({ saveEditor, refreshSongs }) }, saveIcon(), h('span', { class: 'dirty-dot' }));
  const update = h('button', { class: 'abtn update', type: 'button', title: 'Update available',
    'aria-label': 'Software update available', onclick: () => openSettingsAt('updates') }, updateIcon(), h('span', { class: 'update-dot' }));
  const settings = h('button', { class: 'abtn settings', type: 'button', title: 'Settings', 'aria-label': 'Settings',
    onclick: () => toggleSettings() }, settingsIcon());
  const actions = h('div', { class: 'actions' }, saveFailed, save, update, settings);

  const el = h('header', { class: 'app-header' },
    h('div', { class: 'logo-zone' }, Logo({ size: 28, stroke: 20, id: 'headerLogo' }), WordMark()),
    h('div', { class: 'header-grid' }, transport, songName, actions));

  let clickEnabled = true;
  click.addEventListener('click', () => previewSetClick(!clickEnabled));

  let wasPlaying = null;
  const unsubs = [
    previewState.subscribe((p) => {
      if (p.isPlaying !== wasPlaying) {
        wasPlaying = p.isPlaying;
        play.replaceChildren(p.isPlaying ? pauseIcon() : playIcon());
      }
      play.setAttribute('aria-label', p.isPlaying ? 'Pause' : 'Play');
      play.classList.toggle('active', p.isPlaying);
      play.disabled = !p.loaded;
      stop.disabled = !p.loaded;
      time.hidden = !p.loaded;
      click.hidden = !p.loaded;
      time.textContent = formatTime(p.positionSecs);
      time.classList.toggle('playing', p.isPlaying);
      clickEnabled = p.clickEnabled;
      click.classList.toggle('active', p.clickEnabled);
      previewFailed.hidden = p.failure === '';
      previewFailed.textContent = p.failure;
      previewFailed.title = p.failure;
    }),
    editorState.subscribe((e) => {
      const name = e.data?.song_name ?? '';
      songName.textContent = name;
      if (name) songName.title = name;
      else songName.removeAttribute('title');
      save.classList.toggle('dirty', e.dirty);
      updateSaveDisabled();
    }),
    headerState.subscribe((hs) => {
      saveFailed.hidden = hs.saveError === '';
      saveFailed.title = hs.saveError;
      save.classList.toggle('active', hs.saving);
      updateSaveDisabled();
    }),
    layoutState.subscribe((l) => {
      update.hidden = !l.updateAvailable;
      settings.classList.toggle('active', l.settingsOpen);
      settings.setAttribute('aria-expanded', String(l.settingsOpen));
    }),
  ];

  function updateSaveDisabled() {
    save.disabled = get(editorState).data === null || get(headerState).saving;
  }

  return { el, destroy: () => unsubs.forEach((u) => u()) };
}
