// Colours given to new objects, chosen by the count of existing ones modulo 10.
export const AUDIO_CLIP_COLORS = ['3b82f6', 'ef4444', 'f59e0b', '10b981', '8b5cf6', 'ec4899', '06b6d4', 'f97316', '6366f1', '14b8a6'];
export const MIDI_TRACK_COLORS = ['7c4dff', 'e040fb', '00bcd4', 'ff6e40', '69f0ae', 'ffab40', '448aff', 'ff5252', 'b388ff', '64ffda'];
