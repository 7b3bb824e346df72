// Zoom of the timeline in pixels per bar.
export const ZOOM_STEPS = [20, 40, 60, 80, 120, 160, 240, 320, 480, 640, 800];
export const MIN_ZOOM = 20;
export const MAX_ZOOM = 800;
export const WHEEL_FACTOR = 1.15;

/** The first step above `ppb`, else the largest. */
export function zoomIn(ppb) {
  return ZOOM_STEPS.find((s) => s > ppb) ?? MAX_ZOOM;
}

/** The last step below `ppb`, else the smallest. */
export function zoomOut(ppb) {
  return ZOOM_STEPS.findLast((s) => s < ppb) ?? MIN_ZOOM;
}

/** Any value as a zoom: rounded and kept within 20 .. 800. */
export function clampZoom(value) {
  const v = Math.round(value);
  return Number.isFinite(v) ? Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, v)) : MIN_ZOOM;
}

/** One wheel step from the pending zoom: up multiplies by 1.15, down divides. */
export function wheelZoom(pending, up) {
  return clampZoom(up ? pending * WHEEL_FACTOR : pending / WHEEL_FACTOR);
}
