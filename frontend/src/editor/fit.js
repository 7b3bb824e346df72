// Fitting things into the timeline: the part of an overlapped clip that stays in view, and a
// popup kept inside the visible area (its left edge, and above or below its lane).

/**
 * For boxes drawn in list order ({x, width}; a later box covers an earlier one), the width of
 * each box's free part that starts at its left edge: up to the first later box that begins inside
 * it, the whole width when none does, and 0 when a later box covers its left edge.
 */
export function uncoveredWidths(boxes) {
  return boxes.map(({ x, width }, i) => {
    let end = x + width;
    for (const later of boxes.slice(i + 1)) {
      if (later.x <= x && later.x + later.width > x) return 0;
      if (later.x > x && later.x < end) end = later.x;
    }
    return end - x;
  });
}

/**
 * The left edge for a box `width` wide at `left` so that it ends by `max`, moved no further left
 * than `min` (a box wider than the room starts at `min`).
 */
export function fitLeft(left, width, min, max) {
  return Math.max(min, Math.min(left, max - width));
}

/**
 * Where a lane popup goes when, opened below its lane, it would pass `areaBottom`: above the lane
 * (its bottom `gap` px over `laneTop`) when it fits there under `areaTop`, else where it is with
 * the area scrolled down by `scrollBy` px, no further than keeps its top in view.
 */
export function placeBelowOrAbove(height, top, laneTop, areaTop, areaBottom, gap = 2) {
  if (laneTop - gap - height >= areaTop) return { above: true, scrollBy: 0 };
  return { above: false, scrollBy: Math.max(0, Math.min(top + height - areaBottom, top - areaTop)) };
}
