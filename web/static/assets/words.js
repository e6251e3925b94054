// The page's own words for a refusal. The server words its refusals for
// programs ("json: member "unlatchT": json: cannot decode number -3 into
// uint32", "biasI is out of range 0 to 143.06152 uA"); beside a field the
// user reads what the value must be, in the field's name and unit.

// Fields by their key in the settings: the name and unit the page shows,
// the factor from the server's unit to the page's, and the accepted range
// where the server holds a fixed one.
const FIELDS = {
  intTime: { name: 'Integration time', unit: 'ms', min: 10, max: 1000000, whole: true, more: 'it is taken in whole 10 ms steps' },
  ivIntTime: { name: 'Time per step', unit: 'ms', min: 10, max: 1000000, whole: true },
  biasI: { name: 'Bias current', unit: 'µA', scale: 1e6 },
  triggerV: { name: 'Trigger', unit: 'mV', scale: 1e3 },
  latchV: { name: 'Latch', unit: 'mV', scale: 1e3 },
  unlatchT: { name: 'Unlatch', unit: 'sequences', min: 1, max: 1000, whole: true },
  prescale: { name: 'Prescale', min: 0, max: 255, whole: true },
  latchFLow: { name: 'Latch f low', unit: 'Hz' },
  latchFHigh: { name: 'Latch f high', unit: 'Hz' },
  pgaGain: { name: 'Gain' },
  cols: { name: 'Camera columns', min: 1, max: 12, whole: true },
  rows: { name: 'Camera rows', min: 1, max: 12, whole: true },
  aspectRatio: { name: 'Aspect ratio' },
  time_window: { name: 'Time window', unit: 's' },
  ymax: { name: 'Top of the colour scale' },
  yscales_min: { name: 'The lower end of the y range' },
  yscales_max: { name: 'The upper end of the y range' },
  yscales_min_temp: { name: 'The lower end of the temperature axis', unit: 'K' },
  yscales_max_temp: { name: 'The upper end of the temperature axis', unit: 'K' },
};

// The field of a key, or one named after the key itself.
export function field(key) {
  return FIELDS[key] || { name: key };
}

const unitOf = (f) => (f.unit ? ` ${f.unit}` : '');
const num = (v) => String(Number(Number(v).toPrecision(8))).replace(/^-/, '\u2212');

// "Unlatch must be a whole number of sequences from 1 to 1000."
export function rangeText(f) {
  const what = f.whole ? `a whole number${f.unit ? ' of ' + f.unit : ''}` : 'a number';
  const range = f.min !== undefined && f.max !== undefined ? ` from ${num(f.min)} to ${num(f.max)}` : '';
  return `${f.name} must be ${what}${range}${f.more ? ` (${f.more})` : ''}.`;
}

// The refusal `e` (an RpcError, or any Error) in plain words; `fallback`
// is the field the request was about, used when the server's text names
// none.
export function refusal(e, fallback = null) {
  const cause = String((e && (e.data ?? e.message)) || e || '');
  const keyed = (key) => (key && FIELDS[key]) || fallback || field(key);
  let m;
  // A number or text the server could not take into the field's type.
  if ((m = /member "(\w+)": json: cannot decode (number (\S+)|string|bool\w*) into (u?int|float)(\d+)/.exec(cause))) {
    const f = keyed(m[1]);
    if (!m[3]) return `${f.name} must be a number.`;
    if (m[4] === 'float') return `${f.name} must be a number of at most about 3.4e38.`;
    if (f.min !== undefined) return rangeText(f);
    return rangeText({ ...f, whole: true, min: 0, max: 2 ** Number(m[5]) - 1 });
  }
  // A declared bound: "'backend.intTime' fails rule 'gte=10'".
  if ((m = /'(?:[\w]+\.)*(\w+)' fails rule '(\w+)=?([^']*)'/.exec(cause))) {
    const f = keyed(m[1]);
    if (f.min !== undefined && f.max !== undefined) return rangeText(f);
    const bound = { gte: 'at least', lte: 'at most', gt: 'above', lt: 'below', min: 'at least', max: 'at most' }[m[2]];
    if (bound) return `${f.name} must be ${bound} ${num(m[3])}${unitOf(f)}.`;
    if (m[2] === 'required') return `${f.name} must be given.`;
  }
  // A channel's own range: "triggerV is out of range -10 to 10V".
  if ((m = /^(\w+) is out of range (\S+) to ([\d.e+-]+) ?(uA|V|sequences)/.exec(cause))) {
    const f = keyed(m[1]);
    if (f.whole && f.min !== undefined) return rangeText(f);
    const scale = m[4] === 'V' ? 1e3 : 1;
    const text = `${f.name} must be from ${num(m[2] * scale)} to ${num(m[3] * scale)}${unitOf(f)}`;
    if (m[4] === 'uA') return `${text}: at most the 10 V of the bias source over the channel's bias resistance. To bias the other way, tick Inverted.`;
    return `${text}.`;
  }
  if ((m = /^(Cols|Rows) value cant be larger than (\d+)/.exec(cause))) {
    return `At most ${m[2]} camera ${m[1] === 'Cols' ? 'columns' : 'rows'}.`;
  }
  if ((m = /gain outside bounds ([\d.]+) - ([\d.]+) setting gain to 1/.exec(cause))) {
    return `Gain must be from ${m[1]} to ${m[2]}; the gain is now 1.`;
  }
  if (/error converting gain string/.test(cause)) return 'Gain must be a number from 0.125 to 128; the gain is now 1.';
  if ((m = /unknown time zone (.*)/.exec(cause))) {
    return `"${m[1]}" is not a time zone the controller knows; name one as Region/City, e.g. Europe/Amsterdam.`;
  }
  if (/dont use local/.test(cause)) return 'Name the time zone as Region/City, e.g. Europe/Amsterdam; "Local" is not accepted.';
  if ((m = /invalid CIDR address: (.*)/.exec(cause))) return `"${m[1]}" is not an address with its prefix length, e.g. 192.168.1.20/24.`;
  if (/IV Sweep with range settings/.test(cause)) return 'The sweep range is not valid: start must be below stop and the step no larger than stop \u2212 start.';
  if (e && e.code === -32151) return `${(fallback || { name: 'The value' }).name} must be a number.`;
  if (e && e.code === 0) return 'The server did not answer.';
  return (e && e.message) || cause;
}
