// What a page that stays open shows as the server lives on: a panel opened
// later shows what the server holds then, the header clock never runs back
// (whatever path brings new channels, and across a lost connection), and a
// server reached again after a loss is said, with what a restart did.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Server, launch, openPage, rpc, waitFor, shot } from './harness.mjs';

let server, browser;

before(async () => {
  server = new Server({ racks: 1 });
  await server.start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// What the browser reports while the server is away: refused connections,
// and the event stream the killed process cut off.
const CUT = /ERR_CONNECTION_REFUSED|ERR_INCOMPLETE_CHUNKED_ENCODING/;
// Whether the clock text `later` ("12:43:43", or a longer text that ends in
// it) is not before `earlier`, midnight passed between them counted as later.
const hms = (t) => t.slice(-8);
const notBefore = (later, earlier) => hms(later) >= hms(earlier) || (hms(earlier) >= '23:00' && hms(later) < '01:00');
const text = (page, sel) => page.textContent(sel).then((t) => (t || '').trim());
const serverLog = () => readFileSync(path.join(server.dir, 'log', 'server.log'), 'utf8');

// The server dies at once (no orderly shutdown) and a new process starts
// on the same settings.
async function killAndRestart() {
  server.proc.kill('SIGKILL');
  await server.exited;
  await server.start();
}

// Every text the header clock shows, kept in the page as it changes, with
// the test's marks between them.
const watchClock = (page) => page.evaluate(() => {
  const seen = window.__clock = [];
  const c = document.getElementById('clock');
  seen.push(c.textContent);
  new MutationObserver(() => seen.push(c.textContent)).observe(c, { childList: true, characterData: true, subtree: true });
});
const mark = (page, what) => page.evaluate((w) => window.__clock.push(`mark: ${w}`), what);
const clockSeen = (page) => page.evaluate(() => window.__clock);
const times = (seen) => seen.filter((t) => t && !t.startsWith('mark: ')).map((t) => t.slice(0, 19));
// Waits until the clock has shown `n` more seconds than it had: it ticks.
async function ticks(page, n, what) {
  const from = new Set(times(await clockSeen(page))).size;
  await waitFor(`${n} ticks of the clock ${what}`, async () => new Set(times(await clockSeen(page))).size >= from + n, 15000);
}

test('System opened later shows the log as it is then, with the time it was read', async () => {
  const page = await openPage(browser, '#channels');
  page.allowCodes.add(-32123); // no network interface off the controller
  const LINE = 'api: created restore point';
  await page.click('#tabs button[data-panel="system"]');
  await waitFor('the log read', async () => /^read at \d\d:\d\d:\d\d$/.test(await text(page, '#log-read-at')));
  const firstRead = await text(page, '#log-read-at');
  assert.ok(!(await text(page, '#log-view')).includes(LINE), 'no restore point yet');
  await page.click('#tabs button[data-panel="channels"]');
  // A line the server writes while System is not shown.
  assert.equal((await rpc('backupSettings')).error, undefined);
  await waitFor('the line in the server\'s log', async () => serverLog().includes(LINE));
  await page.click('#tabs button[data-panel="system"]');
  await waitFor('the new line shown on opening System, without Refresh', async () => (await text(page, '#log-view')).includes(LINE));
  const secondRead = await text(page, '#log-read-at');
  assert.match(secondRead, /^read at \d\d:\d\d:\d\d$/);
  await waitFor('disk usage and drop counters with their time', async () =>
    /^read at \d\d:\d\d:\d\d$/.test(await text(page, '#disk-read-at')) && /^read at \d\d:\d\d:\d\d$/.test(await text(page, '#drops-read-at')));
  assert.ok(notBefore(secondRead, firstRead), `${secondRead} after ${firstRead}`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the header clock never runs back: a script changing a trigger, racks switched, a restart of the server', async () => {
  const page = await openPage(browser, '#channels');
  await watchClock(page);
  // The page lives some seconds past its last full read of the settings.
  await ticks(page, 3, 'after the page loaded');
  // Rack commands go only to racks the server has heard from, and the
  // simulated rack first reports some seconds after the server starts (its
  // PLL lock is the sign): before that, switching it would reach nobody.
  await waitFor('the rack\'s first report', async () => (await rpc('getSettings')).result.mcus['1'].plllock === true, 30000);
  const trigger = page.locator('#channel-table input[data-rank="2"][data-field="trigger"]');
  const powered = page.locator('#channel-table tr[data-rank="1"] td[data-col="powered"]');
  const cases = [
    ['a script changing a trigger', () => rpc('setTriggerVoltage', { ranks: [2], value: 150 }), async () => (await trigger.inputValue()) === '150'],
    ['all racks switched off', () => rpc('turnOffAllMcus'), async () => (await powered.textContent()) === 'off'],
    ['all racks switched on', () => rpc('turnOnAllMcus'), async () => (await powered.textContent()) === 'on'],
    ['a restart of the server', killAndRestart, async () => (await page.getAttribute('#connection', 'data-state')) === 'connected'],
  ];
  for (const [what, act, shown] of cases) {
    await mark(page, what);
    const r = await act();
    assert.equal(r && r.error, undefined, what);
    await waitFor(`the page to show ${what}`, shown, 30000);
    await ticks(page, 2, `after ${what}`);
  }
  const seen = await clockSeen(page);
  const shownTimes = times(seen);
  for (let i = 1; i < shownTimes.length; i++) {
    assert.ok(shownTimes[i] >= shownTimes[i - 1], `the clock ran back from ${shownTimes[i - 1]} to ${shownTimes[i]}:\n${seen.join('\n')}`);
  }
  assert.deepEqual(page.errors.filter((e) => !CUT.test(e)), []);
  await page.context().close();
});

test('a server reached again after a restart or a freeze is said with both times, with what a restart did to acquisition; notes from before go', async () => {
  const page = await openPage(browser, '#live');
  page.allowCodes.add(-32101);
  await watchClock(page);
  const notice = '#back-notice';
  const said = /^The page lost the server at (\d\d:\d\d:\d\d) and reached it again at (\d\d:\d\d:\d\d)\.( Acquisition was on before and is off now: a restart of the server turns acquisition off and sets the integration time to 1000 ms\.)?/;
  // The server goes away and comes back; resolves with the header clock
  // as it stood while the server was away.
  const away = async (sel) => (await page.waitForSelector('#server-notice:not([hidden])', { timeout: 15000 }), (await text(page, sel)).slice(11, 19));
  const restart = async () => {
    const back = killAndRestart();
    const stood = await away('#clock');
    await back;
    return stood;
  };
  // Frozen past the pulse's patience: the connections stay open.
  const freeze = async () => {
    const pid = server.proc.pid;
    process.kill(pid, 'SIGSTOP');
    try { return await away('#clock'); } finally { process.kill(pid, 'SIGCONT'); }
  };
  const close = () => page.click('#back-notice-close');
  // [how the server went, acquisition before, the header after, how the note is put away]
  const cases = [
    ['restart', true, 'ACQ off · 1000 ms', 'starting acquisition', () => page.click('#acquisition')],
    ['restart', false, 'ACQ off · 1000 ms', 'closing it', close],
    ['freeze', true, 'ACQ on · 10 ms', 'closing it', close],
  ];
  for (const [went, running, header, how, putAway] of cases) {
    await rpc('setSettings', { backend: { intTime: 10, isRunning: running } });
    await waitFor('the header with the acquisition', async () => (await text(page, '#acquisition-indicator')) === (running ? 'ACQ on · 10 ms' : 'ACQ off · 10 ms'));
    // Notes from before the loss: a refusal beside a field, a bulk note.
    await page.fill('#int-time', '5');
    await page.press('#int-time', 'Enter');
    await waitFor('the refusal of 5 ms', async () => /^Integration time must be/.test(await text(page, '#int-time-note')));
    await page.click('#tabs button[data-panel="channels"]');
    await page.check('#channel-table tr[data-rank="1"] input[aria-label="select channel 1"]');
    await page.selectOption('#bulk-field', 'unlatch');
    await page.fill('#bulk-value', '1.5');
    await page.click('#bulk-apply');
    await waitFor('the bulk note', async () => /nothing was changed/.test(await text(page, '.toolbar .note')));
    await page.uncheck('#channel-table tr[data-rank="1"] input[aria-label="select channel 1"]');
    await page.click('#tabs button[data-panel="live"]');

    const stoppedClock = await (went === 'restart' ? restart : freeze)();
    await page.waitForSelector(`${notice}:not([hidden])`, { timeout: 30000 });
    const m = said.exec(await text(page, '#back-notice-text'));
    assert.ok(m, `the note: ${await text(page, '#back-notice-text')}`);
    const [, lost, back, effect] = m;
    assert.ok(notBefore(back, lost), `lost at ${lost}, back at ${back}`);
    assert.ok(notBefore(back, stoppedClock), `the clock stood at ${stoppedClock} while the server was away, back at ${back}`);
    const stopped = went === 'restart' && running;
    assert.equal(!!effect, stopped, stopped ? 'acquisition went off: what a restart does is said' : 'acquisition is as it was: nothing more to say');
    await waitFor(`the header after the ${went}`, async () => (await text(page, '#acquisition-indicator')) === header);
    assert.equal(await page.isHidden('#server-notice'), true);
    assert.equal(await text(page, '#int-time-note'), '', 'the refusal from before is gone');
    await page.click('#tabs button[data-panel="channels"]');
    assert.equal(await text(page, '.toolbar .note'), '', 'the bulk note from before is gone');
    await page.click('#tabs button[data-panel="live"]');
    await shot(page, `back-notice-${went}-${running ? 'on' : 'off'}`);
    // The note stays through pulses and panels until put away.
    await ticks(page, 2, 'with the note shown');
    assert.equal(await page.isHidden(notice), false);
    await putAway();
    await waitFor(`the note gone after ${how}`, async () => page.isHidden(notice), 5000);
  }
  await rpc('setSettings', { backend: { isRunning: false, intTime: 100 } });
  assert.deepEqual(page.errors.filter((e) => !CUT.test(e)), []);
  await page.context().close();
});
