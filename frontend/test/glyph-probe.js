// Evaluated in a page of the UI (the browser tests and the desktop tests run it as an expression):
// draws characters of several scripts with the page's own font stack on a canvas and tells, for
// each script, whether they came out as real glyphs: two different letters draw differently and
// are not blank (a missing font draws the same box for both), and an emoji draws in colour.
async () => {
  const family = getComputedStyle(document.body).fontFamily;
  const pairs = { japanese: ['夜', 'ア'], chinese: ['歌', '鼓'], korean: ['노', '래'], arabic: ['ع', 'ب'] };
  const emoji = '🎸';
  await Promise.all([...Object.values(pairs).flat(), emoji].map((ch) => document.fonts.load(`40px ${family}`, ch)));
  const canvas = document.createElement('canvas');
  canvas.width = 64;
  canvas.height = 64;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const draw = (ch) => {
    g.clearRect(0, 0, 64, 64);
    g.fillStyle = '#000';
    g.font = `40px ${family}`;
    g.textBaseline = 'top';
    g.fillText(ch, 4, 8);
    return g.getImageData(0, 0, 64, 64).data;
  };
  const inked = (d) => d.some((v, i) => i % 4 === 3 && v > 0);
  const same = (a, b) => a.every((v, i) => v === b[i]);
  const coloured = (d) => {
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] > 200 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) return true;
    }
    return false;
  };
  const out = {};
  for (const [script, [a, b]] of Object.entries(pairs)) {
    const [x, y] = [draw(a), draw(b)];
    out[script] = inked(x) && inked(y) && !same(x, y);
  }
  out.emoji = coloured(draw(emoji));
  return out;
}
