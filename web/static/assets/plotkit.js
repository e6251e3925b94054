// What every plot of the page shares: time axes in the server's zone, gaps
// where values are missing, and a read-out under the plot that names the
// series nearest the cursor with its value, unit and x (a time with
// seconds, or a bias current).
import { el, fmt } from './ui.js';
import { axisValues, formatTime, tzDate } from './clock.js';

// uPlot draws a gap only for null; the live rings are typed arrays that
// hold NaN for a missing window. This `gaps` callback of a series adds
// every run of NaN (from the point before it to the point after it) to the
// gaps uPlot found itself, so no line is drawn across it.
export function nanGaps(u, sidx, idx0, idx1, found) {
  const xs = u.data[0], ys = u.data[sidx];
  let out = found;
  for (let i = idx0; i <= idx1; i++) {
    const y = ys[i];
    if (y === y || y === null || y === undefined) continue; // only NaN
    let j = i;
    while (j + 1 <= idx1 && ys[j + 1] !== ys[j + 1]) j++;
    const a = u.valToPos(xs[Math.max(idx0, i - 1)], 'x', true);
    const b = u.valToPos(xs[Math.min(idx1, j + 1)], 'x', true);
    if (out === found) out = found.slice();
    out.push([Math.round(Math.min(a, b)), Math.round(Math.max(a, b))]);
    i = j;
  }
  if (out.length) u.gapsDrawn = (u.gapsDrawn || 0) + 1;
  return out;
}

// The options of a time x axis and of the x series: ticks and values in
// the server's zone, with seconds where the ticks are close.
export const timeScale = { time: true };
export const timeOptions = { tzDate };
export const timeAxis = (extra = {}) => ({ values: axisValues, space: 90, ...extra });
export const timeSeries = (extra = {}) => ({ label: 'time', value: (u, v) => (v == null ? '' : formatTime(v * 1000, 'full')), ...extra });

// The line colour of series `i` of `n`: neighbours get far-apart hues.
export function seriesColour(i, n) {
  return `hsl(${Math.round((i * 360) / Math.max(n, 1) + (i % 2) * 180) % 360}, 70%, 42%)`;
}

// A series value in the legend: the number, or "—" where none is.
export const seriesValue = (u, v) => (v == null || v !== v ? '—' : fmt(v, 5));

// The read-out element of a plot and the uPlot hook that fills it.
// `unit` is the y unit; `xText(x)` says where the cursor is.
export function readout(id, unit, xText) {
  const box = el('div', { class: 'readout muted', id });
  box.textContent = '\u00a0';
  const hook = (u) => {
    const i = u.cursor.idx;
    if (i == null) { box.textContent = '\u00a0'; delete box.dataset.series; return; }
    const yAt = u.posToVal(u.cursor.top, 'y');
    const log = u.scales.y && u.scales.y.distr === 3;
    const dist = (v) => (log ? Math.abs(Math.log(Math.max(v, 1e-30)) - Math.log(Math.max(yAt, 1e-30))) : Math.abs(v - yAt));
    let best = 0, bestD = Infinity;
    for (let s = 1; s < u.series.length; s++) {
      const v = u.data[s] && u.data[s][i];
      if (!u.series[s].show || v == null || v !== v) continue;
      const d = dist(v);
      if (d < bestD) { bestD = d; best = s; }
    }
    const x = xText(u.data[0][i]);
    if (!best) { box.textContent = `no value at ${x}`; delete box.dataset.series; return; }
    box.dataset.series = u.series[best].label;
    box.textContent = `${u.series[best].label}: ${fmt(u.data[best][i], 5)} ${unit} at ${x}`;
  };
  return { box, hooks: { setCursor: [hook] } };
}

// "10:31:05": the x of a time plot in a read-out.
export const atTime = (x) => formatTime(x * 1000, 'time');
