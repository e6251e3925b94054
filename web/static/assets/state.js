// The settings as the server last reported them ("getSettings", the result
// of "setSettings" and its notification, the system section of the pulse,
// the channels while a view shows them), shared by all panels.
import { call } from './api.js';
import { emit, on } from './streams.js';
import { poller, errorText } from './ui.js';

export const state = { settings: null };

// A value of the settings in force by its path ("frontend", "ivConfig"):
// undefined while no settings are loaded or where the path leads nowhere.
export function setting(...path) {
  let v = state.settings;
  for (const k of path) v = v === null || v === undefined ? undefined : v[k];
  return v;
}

// When settings with other channels last came (performance.now()).
let channelsAt = 0;

export function applySettings(s) {
  if (!s || typeof s !== 'object') return;
  if (!state.settings || s.channels !== state.settings.channels) channelsAt = performance.now();
  state.settings = s;
  emit('settings', s);
}

export async function loadSettings() {
  applySettings(await call('getSettings'));
}

// Changes part of the settings. The server answers with the settings now in
// force, also when it refused the change; the refusal is rethrown.
export async function setSettings(part) {
  try {
    const s = await call('setSettings', part);
    applySettings(s);
    return s;
  } catch (e) {
    if (e.result) applySettings(e.result);
    throw e;
  }
}

on('notification:setSettings', applySettings);

export function channelRanks() {
  const ch = setting('channels') || {};
  return Object.keys(ch).map(Number).sort((a, b) => a - b);
}

// The per-channel methods a script calls ("setTriggerVoltage", ...) send no
// notification, and the boards' own reports (power, status) change the
// channels too: while a view that shows channels is shown, the channels
// are asked for twice a second, one request at a time, and what changed
// goes out as new settings. A reply that left before newer settings came
// is dropped: it would undo them for a moment. "channels-polled" tells
// the outcome of every request ('' or the failure's text).
const CHANNELS_MS = 500;
const channelViews = new Set();
const pollChannels = poller(async (sent) => {
  let failure = '';
  try {
    const chs = await call('getChannels');
    const cur = state.settings;
    if (chs && typeof chs === 'object' && cur && channelsAt < sent && JSON.stringify(chs) !== JSON.stringify(cur.channels)) {
      applySettings({ ...cur, channels: chs });
    }
  } catch (e) {
    failure = errorText(e);
  }
  emit('channels-polled', failure);
}, CHANNELS_MS, () => [...channelViews].some((shown) => shown()));

// Keeps the channels current while `shown()`; call the returned function
// when the view is shown.
export function followChannels(shown) {
  channelViews.add(shown);
  return pollChannels;
}
