// Draws a clip's waveform on a canvas as wide as the clip (rounded up) and 64 px high.
import { rgba } from '../../editor/colors.js';
import { columnPoints, isStereoDrawing, outline, visibleBlocks } from '../../editor/waveform.js';

export const WAVEFORM_HEIGHT = 64;

function channel(ctx, peaks, blocks, width, centre, half, color) {
  const shape = outline(columnPoints(peaks, blocks.first, blocks.last, width), centre, half);
  if (shape.length === 0) return;
  ctx.beginPath();
  shape.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
  ctx.closePath();
  ctx.fillStyle = rgba(color, 0.35);
  ctx.fill();
  ctx.strokeStyle = rgba(color, 0.6);
  ctx.lineWidth = 0.5;
  ctx.stroke();
}

/** Sizes `canvas` to `width` and draws `clip` on it. */
export function drawWaveform(canvas, clip, width) {
  canvas.width = Math.max(1, Math.ceil(width));
  canvas.height = WAVEFORM_HEIGHT;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  const blocks = visibleBlocks(clip);
  if (!blocks) return;
  const h = WAVEFORM_HEIGHT;
  if (isStereoDrawing(clip)) {
    channel(ctx, clip.peaks_l, blocks, width, h / 4, h / 4, clip.color);
    channel(ctx, clip.peaks_r, blocks, width, (3 * h) / 4, h / 4, clip.color);
    ctx.beginPath();
    ctx.moveTo(0, h / 2);
    ctx.lineTo(width, h / 2);
    ctx.strokeStyle = rgba(clip.color, 0.3);
    ctx.lineWidth = 0.5;
    ctx.stroke();
  } else {
    channel(ctx, clip.peaks_l, blocks, width, h / 2, h / 2, clip.color);
  }
}
