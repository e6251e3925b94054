// The page's one clock: every time shown (header, plot axes and read-outs,
// log, recording) is in the server's time zone from the settings, whatever
// the browser's own zone, and the server's clock stands in for the
// browser's (the two may differ by minutes on a lab network).
import { on } from './streams.js';

const clock = { zone: 'UTC', base: null, shown: -Infinity, formats: new Map() };

// The server's clock comes from the pulse alone: its answer carries the
// server's time as it was when it left. Documents that are kept and given
// out again later (the settings, re-emitted with the channels a poll
// brought) carry an old time and would set the clock back. The time is
// taken against the browser's monotonic clock; a pulse that was longer on
// its way reads earlier, so the offset follows the newest pulses but the
// quickest of the last few, and the time given out never goes back. Only a
// server clock set back by more than STEP_MS (by hand, or a first sync) is
// followed back: a pulse is given up after 5 s, so no delay on its way can
// read as that much.
const RECENT = 8;
const STEP_MS = 30000;
const recent = [];
function takePulse(b) {
  if (!b || typeof b.time !== 'number' || !(b.time > 0)) return;
  const base = b.time - performance.now();
  recent.push(base);
  if (recent.length > RECENT) recent.shift();
  if (clock.base !== null && base < clock.base - STEP_MS) {
    recent.length = 0;
    recent.push(base);
    clock.shown = -Infinity;
  }
  clock.base = Math.max(...recent);
}

function takeZone(b) {
  if (b && b.timezone && b.timezone !== clock.zone && usable(b.timezone)) {
    clock.zone = b.timezone;
    clock.formats.clear();
  }
}
on('settings', (s) => takeZone(s && s.backend));
// The pulse brings the server's clock once a second.
on('pulse', (b) => { takePulse(b); takeZone(b); });

function usable(zone) {
  try { new Intl.DateTimeFormat('en-GB', { timeZone: zone }); return true; } catch { return false; }
}

export const zoneName = () => clock.zone;
// Whether a pulse has brought the server's clock yet.
export const serverClockKnown = () => clock.base !== null;
// The server's time now, Unix ms (the browser's until the first pulse);
// never earlier than a time it gave before.
export function serverNow() {
  if (clock.base === null) return Date.now();
  const t = performance.now() + clock.base;
  if (t > clock.shown) clock.shown = t;
  return clock.shown;
}
// The server's time (Unix ms) at the moment `at` of performance.now().
export const serverTimeAt = (at) => serverNow() - (performance.now() - at);

const STYLES = {
  full: { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' },
  time: { hour: '2-digit', minute: '2-digit', second: '2-digit' },
  minute: { hour: '2-digit', minute: '2-digit' },
  day: { month: '2-digit', day: '2-digit' },
};

function format(style) {
  let f = clock.formats.get(style);
  if (!f) {
    f = new Intl.DateTimeFormat('en-GB', { timeZone: clock.zone, hourCycle: 'h23', ...STYLES[style] });
    clock.formats.set(style, f);
  }
  return f;
}

// "2026/12/14 10:31:05" (full), "10:31:05" (time), "10:31" (minute),
// "14/12" (day) of Unix ms `ms`, in the server's zone.
export function formatTime(ms, style = 'time') {
  if (!Number.isFinite(ms)) return '';
  const parts = Object.fromEntries(format(style).formatToParts(new Date(ms)).map((p) => [p.type, p.value]));
  const hms = [parts.hour, parts.minute, parts.second].filter((x) => x !== undefined).join(':');
  if (style === 'full') return `${parts.year}/${parts.month}/${parts.day} ${hms}`;
  if (style === 'day') return `${parts.day}/${parts.month}`;
  return hms;
}

// The labels of a time axis (uPlot `values`, splits in seconds): seconds
// shown while the ticks are less than a minute apart, tenths or hundredths
// while they are less than a second apart, the day added at midnight and on
// the first tick when the axis spans days.
export function axisValues(u, splits, axisIdx, space, incr) {
  const style = incr < 60 ? 'time' : 'minute';
  const decimals = incr >= 1 ? 0 : incr >= 0.1 ? 1 : 2;
  const span = splits.length > 1 ? splits[splits.length - 1] - splits[0] : 0;
  return splits.map((s, i) => {
    let t = formatTime(s * 1000, style);
    if (decimals) t += (s % 1).toFixed(decimals).slice(1);
    return span >= 86400 && (i === 0 || t.startsWith('00:00')) ? `${formatTime(s * 1000, 'day')} ${t}` : t;
  });
}

// uPlot's option for time scales: its own date logic then works in the
// server's zone (the shifted Date reads the zone's wall clock).
export const tzDate = (ts) => uPlot.tzDate(new Date(ts * 1000), clock.zone);

// Log lines carry the wall clock of the server process, whose zone the
// server does not report. The page measures it: it causes a log line of
// its own (a heartbeat probe writes "Client connected for SSE heartbeat"),
// reads it back and takes the difference to the server's clock, rounded to
// a quarter hour (every zone's offset is a multiple of 15 min).
const logZone = { offsetMs: null };
export function setLogOffset(wallMs, trueMs) {
  logZone.offsetMs = Math.round((wallMs - trueMs) / 900000) * 900000;
}
export const logOffsetKnown = () => logZone.offsetMs !== null;

// "2026/12/14" and "10:31:05" as the log writes them → Unix ms (or NaN).
export function parseLogWall(date, time) {
  const m = /^(\d{4})\/(\d{2})\/(\d{2})$/.exec(date || '');
  const n = /^(\d{2}):(\d{2}):(\d{2})$/.exec(time || '');
  if (!m || !n) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +n[1], +n[2], +n[3]);
}

// A log line's time in the server's zone; as written while the process's
// zone is not yet known.
export function logTime(date, time) {
  const wall = parseLogWall(date, time);
  if (Number.isNaN(wall) || logZone.offsetMs === null) return `${date} ${time}`;
  return formatTime(wall - logZone.offsetMs, 'full');
}
