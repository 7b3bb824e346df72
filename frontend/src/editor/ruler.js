// Which bars the ruler labels and whether beat ticks are drawn.

/** Label every bar from 80 px a bar, every 2nd from 40, every 4th from 20, else every 8th. */
export function labelStep(ppb) {
  if (ppb >= 80) return 1;
  if (ppb >= 40) return 2;
  if (ppb >= 20) return 4;
  return 8;
}

/** Bar 1 is always labelled; another bar when it is a multiple of the step. */
export function isLabelled(bar, ppb) {
  return bar === 1 || bar % labelStep(ppb) === 0;
}

/** The labelled bars of a timeline of `totalBars` bars. */
export function labelledBars(totalBars, ppb) {
  const bars = [];
  for (let b = 1; b <= totalBars; b++) if (isLabelled(b, ppb)) bars.push(b);
  return bars;
}

/** Beat ticks and beat lines are drawn from 40 px a bar. */
export const showsBeats = (ppb) => ppb >= 40;
