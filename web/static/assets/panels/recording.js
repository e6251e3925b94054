// Recording: start and stop the count recording, its state, the reason of
// an automatic stop, and the downloads of the recorded files.
import { call, download } from '../api.js';
import { on } from '../streams.js';
import { state, setSettings, loadSettings } from '../state.js';
import { el, note, errorText, button, row } from '../ui.js';

let stateEl, reasonEl, actNote, dlNote, fmtSel;

function render() {
  const b = state.settings && state.settings.backend;
  if (!b) return;
  stateEl.textContent = b.isRecording ? 'A recording is running.' : 'No recording is running.';
  stateEl.dataset.recording = b.isRecording ? 'true' : 'false';
  const d = state.settings.frontend && state.settings.frontend.recordDownloadSettings;
  if (d && d.dataType) fmtSel.value = d.dataType;
}

async function setRecording(value) {
  actNote.clear();
  try {
    const r = await call('setRecord', { value });
    if (r && r.value !== value) actNote.show(value ? 'the recording did not start (see the log)' : 'the recording is still running');
    await loadSettings();
  } catch (e) { actNote.show(errorText(e)); }
}

export function mount(root) {
  actNote = note(); dlNote = note();
  stateEl = el('p', { class: 'big', id: 'recording-state' });
  reasonEl = el('p', { id: 'recording-reason', class: 'warn' });
  reasonEl.hidden = true;
  fmtSel = el('select', { id: 'recording-format' }, el('option', { value: 'hdf5', text: 'HDF5' }), el('option', { value: 'json', text: 'JSON' }));
  fmtSel.addEventListener('change', async () => {
    try { await setSettings({ frontend: { recordDownloadSettings: { dataType: fmtSel.value } } }); } catch (e) { dlNote.show(errorText(e)); }
  });
  root.append(
    el('h2', { text: 'Recording' }),
    el('p', { class: 'muted', text: 'A recording stores the integrated counts of every channel while acquisition is on.' }),
    stateEl, reasonEl,
    el('div', { class: 'toolbar' },
      button('Start recording', () => setRecording(true), { id: 'recording-start' }),
      button('Stop recording', () => setRecording(false), { id: 'recording-stop' }), actNote),
    el('div', { class: 'box' }, el('h3', { text: 'Download the last recording' }),
      el('div', { class: 'toolbar' }, row('Format', fmtSel),
        button('Download', async () => {
          dlNote.clear();
          const err = await download('recording', { filetype: fmtSel.value });
          if (err) dlNote.show(err);
        }, { id: 'recording-download' }), dlNote)));
  on('settings', render);
  on('notification:stopRecording', (p) => {
    reasonEl.hidden = false;
    reasonEl.textContent = `The recording stopped by itself: ${(p && p.reason) || 'no reason given'}`;
    loadSettings().catch(() => {});
  });
}
