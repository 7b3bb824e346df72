// Text formatting shared by the views.

/**
 * Time rounded to tenths as minutes, a colon and seconds with one decimal and two digits before
 * the point; minutes with at least `minuteDigits` digits (65.27 -> "01:05.3", or "1:05.3" with 1).
 */
export function formatTime(seconds, minuteDigits = 2) {
  const tenths = Math.round(Math.max(0, seconds) * 10);
  const minutes = Math.floor(tenths / 600);
  const rest = tenths - minutes * 600;
  const secs = Math.floor(rest / 10);
  return `${String(minutes).padStart(minuteDigits, '0')}:${String(secs).padStart(2, '0')}.${rest % 10}`;
}

/** Download progress in whole percent; 0 while the total is unknown. */
export function percentOf(downloaded, total) {
  return total > 0 ? Math.round((downloaded / total) * 100) : 0;
}

/** Bytes as megabytes with one decimal. */
export function megabytes(bytes) {
  return (bytes / 1024 / 1024).toFixed(1);
}

/** The text of a failure: its message when it has one, else the value itself as text. */
export function failureText(e) {
  return e !== null && typeof e === 'object' && typeof e.message === 'string' ? e.message : String(e);
}
