// The editor of the open song: the toolbar above the timeline.
import { h } from '../../dom.js';

export function SongEditor() {
  const el = h('div', { class: 'song-editor' });
  return { el };
}
