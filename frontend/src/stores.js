// The UI's stores, shared by the root layout and the pages.
export * from './stores/preview.js';
export * from './stores/editor.js';
export * from './stores/library.js';
export { AUDIO_CLIP_COLORS, MIDI_TRACK_COLORS } from './stores/palettes.js';
