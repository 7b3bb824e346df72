// Rows of the event pills of a MIDI lane, so that pills closer than 5 px do not overlap.
export const ROW_HEIGHT = 22;
export const MIN_LANE_HEIGHT = 48;
const NEAR_PX = 5;

/**
 * Row of each event, from the pills' x positions in list order: an event starts in row 0 and
 * moves one row down for each earlier event (in list order) less than 5 px away that sits in the
 * row it has reached.
 */
export function packRows(xs) {
  const rows = [];
  xs.forEach((x, i) => {
    let row = 0;
    for (let j = 0; j < i; j++) if (Math.abs(xs[j] - x) < NEAR_PX && rows[j] === row) row++;
    rows.push(row);
  });
  return rows;
}

/** Top of a row: 22 + 22 × r. */
export const rowTop = (row) => ROW_HEIGHT + ROW_HEIGHT * row;

/** Lane height for the packed rows: max(48, 22 + 22 × number of rows). */
export function laneHeight(rows) {
  const count = rows.length === 0 ? 0 : Math.max(...rows) + 1;
  return Math.max(MIN_LANE_HEIGHT, ROW_HEIGHT + ROW_HEIGHT * count);
}
