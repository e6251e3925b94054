// Recording: start and stop the count recording, its state, the reason of
// an automatic stop, and the downloads of the recorded files. A recording
// stores only what acquisition integrates: with acquisition off the panel
// says that nothing is being recorded and offers to switch it on. While a
// recording runs it shows since when (as this page saw it start), for how
// long and how many count windows have come since. After a restart of the
// server it says when the last recording's data are only in its JSON copy.
import { call, download, downloadUrl } from '../api.js';
import { on } from '../streams.js';
import { setting, setSettings, loadSettings, channelRanks } from '../state.js';
import { el, note, act, button, row } from '../ui.js';
import { formatTime, serverNow } from '../clock.js';
import { COUNTS } from '../frames.js';

// The one state of the panel; render() draws all of it.
const dom = {}; // the panel's elements, made once by mount()
const rec = { recording: false, running: false, startedAt: null, seenStart: false, seenSettings: false, windows: 0, lastWindow: -Infinity };
// What the files of the last recording were found to hold: `checked` after
// the panel looked at them since the last connect or recording.
const files = { shown: false, checked: false, asking: false };

function render() {
  const b = setting('backend');
  if (!b) return;
  if (b.isRecording && !rec.recording) {
    // Seen starting now, or already running when the page opened; the reason
    // of an earlier automatic stop is past.
    dom.reasonEl.hidden = true;
    rec.startedAt = serverNow();
    rec.seenStart = rec.seenSettings;
    rec.windows = 0;
  }
  // A recording that started or ended changes the files.
  if (!!b.isRecording !== rec.recording) files.checked = false;
  rec.recording = !!b.isRecording;
  rec.running = !!b.isRunning;
  rec.seenSettings = true;
  dom.stateEl.textContent = rec.recording ? 'A recording is running.' : 'No recording is running.';
  dom.stateEl.dataset.recording = rec.recording ? 'true' : 'false';
  dom.offEl.hidden = rec.running;
  dom.offEl.firstChild.textContent = rec.recording
    ? 'Acquisition is off: nothing is being recorded. The recording stores counts only while acquisition is on.'
    : 'Acquisition is off: a recording started now would store nothing until acquisition is switched on.';
  renderProgress();
  const d = setting('frontend', 'recordDownloadSettings');
  if (d && d.dataType) dom.fmtSel.value = d.dataType;
  checkFiles();
}

// Every start of the server creates the HDF5 file afresh, empty, while the
// JSON copy written when the last recording ended stays until the next
// recording starts. The two files' headers tell when that happened: the
// HDF5 file was created after the copy was written (a recording's own file
// is closed within moments of its copy), or it is too small to hold what
// the copy holds (a point takes 16 bytes in the HDF5 file and at most 70
// in the copy, and each channel at most 128 more bytes there).
const SAME_RECORDING_MS = 2000;
async function checkFiles() {
  if (!files.shown || files.checked || files.asking || !rec.seenSettings) return;
  if (rec.recording) { files.checked = true; showFiles(null); return; }
  files.asking = true;
  const head = async (filetype) => {
    const res = await fetch(downloadUrl('recording', { filetype }), { method: 'HEAD', cache: 'no-store' });
    return res.ok ? { at: Date.parse(res.headers.get('last-modified')), size: Number(res.headers.get('content-length')) } : null;
  };
  try {
    const [h5, json] = await Promise.all([head('hdf5'), head('json')]);
    const emptied = h5 && json && (h5.at - json.at >= SAME_RECORDING_MS || 70 * h5.size < 16 * (json.size - 2 - 128 * channelRanks().length));
    files.checked = true;
    showFiles(emptied ? { h5, json } : null);
  } catch { /* the server did not answer: asked again after the reconnect */ }
  files.asking = false;
}

function showFiles(f) {
  dom.filesEl.hidden = !f;
  if (!f) return;
  dom.filesEl.firstChild.textContent = `The HDF5 file of the last recording is empty: the server started again at ${formatTime(f.h5.at, 'full')}, `
    + `and every start begins that file afresh. The recording's data are in its JSON copy, written at ${formatTime(f.json.at, 'full')}.`;
}

function renderProgress() {
  dom.progressEl.hidden = !rec.recording;
  if (!rec.recording || rec.startedAt === null) return;
  const s = Math.max(0, Math.floor((serverNow() - rec.startedAt) / 1000));
  const hms = [Math.floor(s / 3600), Math.floor(s / 60) % 60, s % 60].map((v) => String(v).padStart(2, '0')).join(':');
  dom.progressEl.textContent = `${rec.seenStart ? 'Started' : 'Running when this page opened,'} at ${formatTime(rec.startedAt, 'time')}: ${hms} elapsed, ${rec.windows} count window${rec.windows === 1 ? '' : 's'} since.`;
  dom.progressEl.dataset.windows = String(rec.windows);
}

function onFrame(view) {
  if (!rec.recording || view.byteLength < 13 || view.getUint8(0) !== COUNTS) return;
  const t = Number(view.getBigInt64(1, true));
  if (t <= rec.lastWindow) return; // the same window, other channels
  rec.lastWindow = t;
  rec.windows++;
}

// The server answers with the state now in force; one other than asked for
// is a failure.
function setRecording(value) {
  return act(dom.actNote, async () => {
    const r = await call('setRecord', { value });
    await loadSettings();
    if (r && r.value !== value) throw new Error(value ? 'the recording did not start (see the log)' : 'the recording is still running');
  });
}

export function mount(root) {
  dom.actNote = note(); dom.dlNote = note();
  dom.stateEl = el('p', { class: 'big', id: 'recording-state' });
  dom.progressEl = el('p', { id: 'recording-progress' });
  const startAcq = button('Start acquisition', () => act(dom.actNote, () => setSettings({ backend: { isRunning: true } })), { id: 'recording-start-acquisition' });
  dom.offEl = el('p', { class: 'warn', id: 'recording-acquisition-off' }, el('span'), ' ', startAcq);
  dom.offEl.hidden = true;
  dom.reasonEl = el('p', { id: 'recording-reason', class: 'warn' });
  dom.reasonEl.hidden = true;
  dom.filesEl = el('p', { id: 'recording-files', class: 'warn' }, el('span'), ' ',
    button('Download the JSON copy', () => act(dom.dlNote, () => download('recording', { filetype: 'json' })), { id: 'recording-download-json' }));
  dom.filesEl.hidden = true;
  dom.fmtSel = el('select', { id: 'recording-format' }, el('option', { value: 'hdf5', text: 'HDF5' }), el('option', { value: 'json', text: 'JSON' }));
  dom.fmtSel.addEventListener('change', () => act(dom.dlNote, () => setSettings({ frontend: { recordDownloadSettings: { dataType: dom.fmtSel.value } } })));
  root.append(
    el('h2', { text: 'Recording' }),
    el('p', { class: 'muted', text: 'A recording stores the integrated counts of every channel while acquisition is on.' }),
    dom.stateEl, dom.offEl, dom.progressEl, dom.reasonEl, dom.filesEl,
    el('div', { class: 'toolbar' },
      button('Start recording', () => setRecording(true), { id: 'recording-start' }),
      button('Stop recording', () => setRecording(false), { id: 'recording-stop' }), dom.actNote),
    el('div', { class: 'box' }, el('h3', { text: 'Download the last recording' }),
      el('div', { class: 'toolbar' }, row('Format', dom.fmtSel),
        button('Download', () => act(dom.dlNote, () => download('recording', { filetype: dom.fmtSel.value })), { id: 'recording-download' }), dom.dlNote)));
  on('settings', render);
  on('frame', onFrame);
  on('reconnected', () => { files.checked = false; checkFiles(); });
  setInterval(renderProgress, 1000);
  on('notification:stopRecording', (p) => {
    dom.reasonEl.hidden = false;
    dom.reasonEl.textContent = `The recording stopped by itself: ${(p && p.reason) || 'no reason given'}`;
    loadSettings().catch(() => {});
  });
}

export function visible(shown) {
  files.shown = shown;
  checkFiles();
}
