// Plot preferences kept in the plotting section of the settings, so every
// browser shows the plots alike: the options of one line plot (log scale,
// automatic or fixed y range, grid lines) and the y range they give.
import { setting, setSettings } from './state.js';
import { el, note, act, row, settingField } from './ui.js';
import { field } from './words.js';

// The stored options of one plot ("HomeCountsLine", "IVCounts", ...).
export function plotConf(key) {
  return setting('plotting', key) || {};
}

// A global display flag of the plotting section ("legend_enabled", ...).
export function plotFlag(key, fallback) {
  const v = setting('plotting', key);
  return typeof v === 'boolean' ? v : fallback;
}

// The uPlot range of the y scale: the fixed range when automatic scaling is
// off and the range is usable, else `auto` (a function or null for uPlot's own).
export function yRange(conf, auto) {
  const lo = Number(conf.yscales_min), hi = Number(conf.yscales_max);
  if (conf.yscales_auto === false && Number.isFinite(lo) && Number.isFinite(hi) && hi > lo && (!conf.ylog || lo > 0)) {
    return () => [lo, hi];
  }
  return auto;
}

// Stores part of the plotting section; the note beside the form shows a refusal.
export function savePlotting(part, n) {
  return act(n, () => setSettings({ plotting: part }));
}

// A compact form for the options of plot `key`; `prefix` names its fields
// (`${prefix}-log`, `${prefix}-auto`, `${prefix}-min`, `${prefix}-max`,
// `${prefix}-xgrid`, `${prefix}-ygrid`). Returns the form; its render()
// shows the stored values.
export function plotOptions(key, prefix) {
  const n = note();
  const box = (field, id) => {
    const i = el('input', { type: 'checkbox', id: `${prefix}-${id}` });
    i.addEventListener('change', () => savePlotting({ [key]: { [field]: i.checked } }, n));
    return i;
  };
  const fields = [];
  const num = (k, id) => {
    const i = el('input', { type: 'number', step: 'any', id: `${prefix}-${id}` });
    fields.push(settingField(i, { read: () => plotConf(key)[k], about: field(k), save: (v) => setSettings({ plotting: { [key]: { [k]: v } } }) }));
    return i;
  };
  const f = {
    ylog: box('ylog', 'log'), yscales_auto: box('yscales_auto', 'auto'),
    yscales_min: num('yscales_min', 'min'), yscales_max: num('yscales_max', 'max'),
    x_grid: box('x_grid', 'xgrid'), y_grid: box('y_grid', 'ygrid'),
  };
  const form = el('div', { class: 'toolbar plot-options' },
    row('Log scale', f.ylog), row('Automatic y range', f.yscales_auto), row('y from', f.yscales_min), fields[0].note, row('to', f.yscales_max), fields[1].note,
    row('x grid', f.x_grid), row('y grid', f.y_grid), n);
  form.render = () => {
    const c = plotConf(key);
    for (const k of ['ylog', 'yscales_auto', 'x_grid', 'y_grid']) f[k].checked = !!c[k];
    for (const x of fields) x.render();
    f.yscales_min.disabled = f.yscales_max.disabled = !!c.yscales_auto;
  };
  return form;
}

// A checkbox for a global display flag of the plotting section.
export function flagBox(key, id, fallback) {
  const n = note();
  const i = el('input', { type: 'checkbox', id });
  i.addEventListener('change', () => savePlotting({ [key]: i.checked }, n));
  const wrap = el('span', {}, i, n);
  wrap.input = i;
  wrap.render = () => { i.checked = plotFlag(key, fallback); };
  return wrap;
}

// The plot options' signature: a plot is rebuilt when it changes.
export function confKey(...keys) {
  return JSON.stringify(keys.map((k) => (typeof k === 'string' ? plotConf(k) : k)));
}
