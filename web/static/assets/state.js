// The settings as the server last reported them ("getSettings", the result
// of "setSettings" and its notification), shared by all panels.
import { call } from './api.js';
import { emit, on } from './streams.js';

export const state = { settings: null };

// A value of the settings in force by its path ("frontend", "ivConfig"):
// undefined while no settings are loaded or where the path leads nowhere.
export function setting(...path) {
  let v = state.settings;
  for (const k of path) v = v === null || v === undefined ? undefined : v[k];
  return v;
}

export function applySettings(s) {
  if (!s || typeof s !== 'object') return;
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
