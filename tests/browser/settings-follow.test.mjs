// Settings as the page shows them: every place follows every change path
// (this page, a script through the API) within a second, and every field
// shows the value in force once the server has answered, with a refusal
// said beside it in the page's own words.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launch, openPage, rpc, channels, backend, waitFor, shot } from './harness.mjs';

let server, browser;

before(async () => {
  server = new Server();
  await server.start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const text = (page, sel) => page.textContent(sel).then((t) => (t || '').trim());
const field = (page, rank, name) => page.locator(`#channel-table input[data-rank="${rank}"][data-field="${name}"]`);
const cellNote = (page, rank, name) => page.locator(`#channel-table tr[data-rank="${rank}"] td[data-col="${name}"] .note`);

test('a trigger level set by a script shows in every table that shows triggers within 1 s', async (t) => {
  const page = await openPage(browser, '#live');
  const liveCell = '#live-table tr[data-rank="2"] td:last-child';
  const channelsField = '#channel-table input[data-rank="2"][data-field="trigger"]';
  assert.equal(await text(page, '#live-table thead th:last-child'), 'Trigger (mV)');
  await waitFor('the live table with the default trigger', async () => (await text(page, liveCell)) === '100');
  // The page notes when it first shows the value, and when a click reached
  // it: times taken in the page, so that the driver's own round trips on a
  // loaded machine are not counted against it.
  const watch = (sel, want) => page.evaluate(({ sel, want }) => {
    window.__shownAt = 0;
    window.__clickedAt = 0;
    document.addEventListener('click', () => { window.__clickedAt = Date.now(); }, { capture: true, once: true });
    const check = () => {
      const e = document.querySelector(sel);
      const v = e && e.checkVisibility() ? (e.value ?? e.textContent).trim() : null;
      if (v === want) window.__shownAt = Date.now();
      else setTimeout(check, 5);
    };
    check();
  }, { sel, want });
  // The script's change, then the table that shows it: on the tab shown
  // while the script sets it (within 1 s of the change), or on the tab
  // shown next (within 1 s of the click that shows it).
  const cases = [
    [150, 'live', 'live'],
    [120, 'channels', 'channels'],
    [130, 'channels', 'live'], // set while Channels is shown, read on Live
    [90, 'live', 'live'],
    [80, 'live', 'channels'],
  ];
  const took = [];
  for (const [mV, shownWhileSet, readOn] of cases) {
    await page.click(`#tabs button[data-panel="${shownWhileSet}"]`);
    await watch(readOn === 'live' ? liveCell : channelsField, String(mV));
    const r = await rpc('setTriggerVoltage', { ranks: [2], value: mV });
    assert.equal(r.error, undefined);
    const set = Date.now();
    await page.click(`#tabs button[data-panel="${readOn}"]`);
    const shownAt = await waitFor(`${mV} mV shown`, () => page.evaluate(() => window.__shownAt), 10000);
    const from = readOn === shownWhileSet ? set : Math.max(set, await page.evaluate(() => window.__clickedAt));
    took.push(shownAt - from);
    assert.ok(shownAt - from <= 1000, `${mV} mV on ${readOn} shown ${shownAt - from} ms after ${from === set ? 'the change' : 'the click'}`);
  }
  t.diagnostic(`shown after (ms): ${took.join(', ')}`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the system section set by a script shows at the next pulse: serial number and recording', async () => {
  const page = await openPage(browser, '#system');
  page.allowCodes.add(-32123); // no WAN interface off the controller
  await rpc('setSerialNumber', { value: 'SN-42' });
  await waitFor('the serial number in the header and the field', async () =>
    (await text(page, '#serial')) === '#SN-42' && (await page.inputValue('#serial-number')) === 'SN-42', 2000);
  await rpc('setSettings', { backend: { isRunning: true } });
  await rpc('setRecord', { value: true });
  await waitFor('REC on', async () => (await page.getAttribute('#recording-indicator', 'data-state')) === 'on', 2000);
  await rpc('setRecord', { value: false });
  await rpc('setSettings', { backend: { isRunning: false } });
  await waitFor('REC off', async () => (await page.getAttribute('#recording-indicator', 'data-state')) === 'off', 2000);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('fields show the value in force once answered: rounded, refused with a plain reason, or changed elsewhere', async () => {
  await rpc('setSettings', { backend: { intTime: 1000 }, plotting: { HomeCountsLine: { time_window: 30 } } });
  const page = await openPage(browser, '#live', { width: 1440, height: 900 });
  page.allowCodes.add(-32101); // the server's refusals are answered with HTTP 400
  const whole = /^Integration time must be a whole number of ms from 10 to 1000000 \(it is taken in whole 10 ms steps\)\.$/;
  const cases = [
    // field, typed, shown once answered, the note beside it, what the server holds
    ['#int-time', '15', '10', /^The integration time is taken in whole 10 ms steps: 10 ms is in force\.$/, async () => (await backend()).intTime === 10],
    ['#int-time', '5', '10', whole, async () => (await backend()).intTime === 10],
    ['#int-time', '2000000', '10', whole, async () => (await backend()).intTime === 10],
    ['#int-time', '-100', '10', whole, async () => (await backend()).intTime === 10],
    ['#int-time', '100', '100', /^$/, async () => (await backend()).intTime === 100],
    ['#live-window', '-5', '30', /^The time window must be 0 \(everything kept\) or more seconds; the value in force is kept\.$/, null],
  ];
  for (const [sel, typed, shown, said, held] of cases) {
    await page.fill(sel, typed);
    await page.press(sel, 'Enter');
    const noteOf = page.locator(`label:has(${sel}) + .note`);
    await waitFor(`${typed} in ${sel}: ${shown} shown`, async () => (await page.inputValue(sel)) === shown && said.test(await noteOf.textContent()), 3000)
      .catch(async (e) => { throw new Error(`${e.message} (field "${await page.inputValue(sel)}", note "${await noteOf.textContent()}")`); });
    // A typed value that is in force already looks answered before its
    // request has gone out (the field holds what was typed): the server's
    // side is awaited, not read once.
    if (held) await waitFor(`the server to hold what ${sel} shows`, held, 3000);
    if (typed === '-100') await shot(page, 'int-time-refused');
  }
  assert.equal(await page.textContent('#acquisition-indicator'), 'ACQ off · 100 ms');
  // A refusal goes when the field is edited again, and when the value in
  // force changes by another path.
  await page.fill('#int-time', '5');
  await page.press('#int-time', 'Enter');
  await waitFor('the refusal', async () => whole.test(await page.textContent('#int-time-note')));
  await page.locator('#int-time').pressSequentially('2');
  assert.equal(await page.textContent('#int-time-note'), '', 'edited again: the note goes');
  await page.fill('#int-time', '5');
  await page.press('#int-time', 'Enter');
  await waitFor('the refusal again', async () => whole.test(await page.textContent('#int-time-note')));
  await page.click('#panel-live h2'); // the field is left
  await rpc('setSettings', { backend: { intTime: 200 } });
  await waitFor('the script\'s value shown and the note gone', async () =>
    (await page.inputValue('#int-time')) === '200' && (await page.textContent('#int-time-note')) === '', 2000);
  await page.setViewportSize({ width: 1280, height: 720 });
  await shot(page, 'live-fields-1280x720');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('channel refusals in the page\'s words; a whole-number field never stores a cut value', async () => {
  await rpc('setSettings', { channels: { 1: { unlatchT: 100, prescale: 16, triggerV: 0.1 } } });
  const page = await openPage(browser, '#channels');
  page.allowCodes.add(-32101);
  await waitFor('unlatch 100 shown', async () => (await field(page, 1, 'unlatch').inputValue()) === '100');
  const cases = [
    // column, typed, the note, the channel's value on the server afterwards
    ['unlatch', '1.5', /^Unlatch must be a whole number of sequences from 1 to 1000\. 1\.5 is not; the value in force is kept\.$/, (c) => c.unlatchT === 100],
    ['unlatch', '0', /^Unlatch must be a whole number of sequences from 1 to 1000\. 0 is not;/, (c) => c.unlatchT === 100],
    ['prescale', '300', /^Prescale must be a whole number from 0 to 255\. 300 is not;/, (c) => c.prescale === 16],
    ['trigger', '20000', /^Trigger must be from −10000 to 10000 mV\.$/, (c) => Math.abs(c.triggerV - 0.1) < 1e-6],
    ['unlatch', '250', /^$/, (c) => c.unlatchT === 250],
  ];
  for (const [col, typed, said, held] of cases) {
    const input = field(page, 1, col);
    const before = await input.inputValue();
    await input.fill(typed);
    await input.press('Enter');
    await waitFor(`the note of ${typed} in ${col}, and the server holding the right ${col}`, async () =>
      said.test(await cellNote(page, 1, col).textContent()) && held((await channels())['1']), 3000);
    if (said.source !== '^$') assert.equal(await input.inputValue(), before, 'the field shows the value in force');
  }
  // Typing in the field again takes the note away.
  await field(page, 1, 'trigger').fill('20000');
  await field(page, 1, 'trigger').press('Enter');
  await waitFor('the trigger note', async () => (await cellNote(page, 1, 'trigger').textContent()) !== '');
  await field(page, 1, 'trigger').pressSequentially('1');
  assert.equal(await cellNote(page, 1, 'trigger').textContent(), '');
  // The same for a selection: the setter method would store 1.5 as 1.
  await page.check('#channel-table tr[data-rank="1"] input[aria-label="select channel 1"]');
  await page.selectOption('#bulk-field', 'unlatch');
  await page.fill('#bulk-value', '1.5');
  await page.click('#bulk-apply');
  assert.match(await text(page, '.toolbar .note'), /^Unlatch must be a whole number of sequences from 1 to 1000\. 1\.5 is not; nothing was changed\.$/);
  assert.equal((await channels())['1'].unlatchT, 250);
  await shot(page, 'channels-refusals');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
