// Colours stored as six hexadecimal digits without "#".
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
