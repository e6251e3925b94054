// Whether the counts shown are live: with acquisition on, counts are old
// when no counts frame has come for three integration windows, and at
// least 2 s. Checked four times a second; "liveness" is emitted on change.
import { on, emit, lastCountsFrameAt } from './streams.js';
import { serverNow } from './clock.js';

const CHECK_MS = 250;
const live = { running: false, intMs: 0, since: performance.now(), stale: false };

on('settings', (s) => {
  const b = (s && s.backend) || {};
  // Acquisition switched on (or first seen on): the wait starts now.
  if (b.isRunning && !live.running) live.since = performance.now();
  live.running = !!b.isRunning;
  live.intMs = Number(b.intTime) || 0;
  check();
});

function check() {
  const last = Math.max(lastCountsFrameAt(), live.since);
  const limit = Math.max(3 * live.intMs, 2000);
  const stale = live.running && performance.now() - last > limit;
  if (stale !== live.stale) {
    live.stale = stale;
    emit('liveness', liveness());
  }
}
setInterval(check, CHECK_MS);

// {running, intMs, stale, lastAt}: lastAt is the server time (Unix ms) of
// the last counts frame seen, or null.
export function liveness() {
  const at = lastCountsFrameAt();
  return { running: live.running, intMs: live.intMs, stale: live.stale, lastAt: Number.isFinite(at) ? serverNow() - (performance.now() - at) : null };
}
