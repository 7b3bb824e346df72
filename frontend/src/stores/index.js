// The UI's stores, shared by the root layout and the pages; the store itself (writable, get,
// patch) is in store.js, and the root layout's own state in layout.js, which its components import.
export * from './preview.js';
export * from './editor.js';
export * from './library.js';
export { AUDIO_CLIP_COLORS, MIDI_TRACK_COLORS } from '../editor/colors.js';
