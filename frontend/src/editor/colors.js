// Colours, stored as six hexadecimal digits without "#": how they are read for drawing, and the
// palettes that new objects, the colour picker and the marker lanes take theirs from.
const DEFAULT_RGB = [59, 130, 246];
const PAIR = /^[0-9a-fA-F]{2}$/;

/** Red, green and blue of a stored colour; a component that cannot be read takes its default. */
export function parseColor(hex) {
  const text = typeof hex === 'string' ? hex : '';
  const [r, g, b] = DEFAULT_RGB.map((fallback, i) => {
    const pair = text.slice(i * 2, i * 2 + 2);
    return PAIR.test(pair) ? parseInt(pair, 16) : fallback;
  });
  return { r, g, b };
}

/** CSS colour of a stored colour at an opacity. */
export function rgba(hex, alpha) {
  const { r, g, b } = parseColor(hex);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

// New audio clips and MIDI tracks: chosen by the count of existing ones modulo 10.
export const AUDIO_CLIP_COLORS = ['3b82f6', 'ef4444', 'f59e0b', '10b981', '8b5cf6', 'ec4899', '06b6d4', 'f97316', '6366f1', '14b8a6'];
export const MIDI_TRACK_COLORS = ['7c4dff', 'e040fb', '00bcd4', 'ff6e40', '69f0ae', 'ffab40', '448aff', 'ff5252', 'b388ff', '64ffda'];

// The swatches of the colour picker; new regions take the first ten in turn.
export const PICKER_COLORS = ['FF0000', 'FF8800', 'FFCC00', '00FF00', '00CC88', '00AAFF', '3366FF', '7744FF', 'CC44FF', 'FF44AA', '888888', 'FFFFFF'];
export const REGION_COLORS = PICKER_COLORS.slice(0, 10);

// The spans between the markers of the TEMPO and TIME SIG lanes, in turn.
export const TEMPO_SPAN_COLORS = ['3b82f6', '8b5cf6', '06b6d4', '6366f1', '0ea5e9', '7c3aed'];
export const TIMESIG_SPAN_COLORS = ['f59e0b', 'ef4444', '10b981', 'f97316', 'ec4899', '14b8a6'];
