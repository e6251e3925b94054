// The Racks panel and the Channels table against the real server with two
// simulated racks: rack commands, board-reported columns that follow the
// boards, refusal notes, bias and trigger stepped beside the live rates,
// and the table's fit at common screen sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launch, openPage, rpc, channels, waitFor, watchRpc, shot } from './harness.mjs';

let server, browser;

before(async () => {
  server = new Server({ racks: 2 });
  await server.start();
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const mcus = async () => (await rpc('getSettings')).result.mcus;
const text = (page, sel) => page.textContent(sel).then((t) => (t || '').trim());
const field = (page, rank, name) => page.locator(`#channel-table input[data-rank="${rank}"][data-field="${name}"]`);
const biasOf = async (rank) => (await channels())[String(rank)].biasI * 1e6;
const near = (a, b) => Math.abs(a - b) < 1e-3;

test('Racks: board state shown live; all racks and one rack switched from the page, off and reset asked first', async () => {
  const page = await openPage(browser, '#racks');
  const watch = await watchRpc(page);
  await page.waitForSelector('#racks-table tr[data-rack="2"]');
  // The simulated boards report every 5 s: firmware, PLL and rack 1's temperature follow.
  await waitFor('firmware, PLL lock and a temperature shown', async () => {
    const fw = await text(page, '#racks-table tr[data-rack="1"] td[data-col="firmware"]');
    const pll = await text(page, '#racks-table tr[data-rack="2"] td[data-col="pll"]');
    const temp = await text(page, '#racks-table tr[data-rack="1"] td[data-col="temperature"]');
    return /^\d+\.\d+$/.test(fw) && pll === 'locked' && /sensor 1: [\d.]+ K/.test(temp);
  }, 15000);
  const m = await mcus();
  assert.equal(await text(page, '#racks-table tr[data-rack="1"] td[data-col="firmware"]'), `${m['1'].major}.${m['1'].minor}`);
  assert.equal(await text(page, '#racks-table tr[data-rack="1"] td[data-col="status"]'), 'on');
  assert.equal(await text(page, '#racks-table tr[data-rack="2"] td[data-col="temperature"]'), '—');
  assert.equal(await text(page, '#racks-table tr[data-rack="1"] td[data-col="powered"]'), '12 of 12');

  // A dismissed question sends nothing.
  page.dismissDialogs = true;
  await page.click('#racks-all-off');
  await page.click('#racks-table tr[data-rack="2"] button[data-action="reset"]');
  page.dismissDialogs = false;
  assert.deepEqual(page.dialogs.map((d) => d.split('\n')[0]), ['Switch off all racks?', 'Reset rack 2?']);
  assert.ok(!(await watch()).sent.some((s) => /Mcu/.test(s)), 'no rack command after "no"');

  // All racks off, then on; the page shows what the boards then report.
  await page.click('#racks-all-off');
  await waitFor('every rack reported off on the server', async () => Object.values(await mcus()).every((x) => x.mcuStatus === 100), 15000);
  await waitFor('both racks shown off, their channels unpowered', async () =>
    (await text(page, '#racks-table tr[data-rack="1"] td[data-col="status"]')) === 'off'
    && (await text(page, '#racks-table tr[data-rack="2"] td[data-col="status"]')) === 'off'
    && (await text(page, '#racks-table tr[data-rack="2"] td[data-col="powered"]')) === '0 of 12', 3000);
  assert.ok(await page.$('#racks-table tr[data-rack="1"].alert'), 'a rack that is off stands out');
  await shot(page, 'racks-off');
  await page.click('#racks-all-on');
  await waitFor('every rack reported on', async () => Object.values(await mcus()).every((x) => x.mcuStatus === 0), 15000);
  await waitFor('both racks shown on', async () => (await text(page, '#racks-table tr[data-rack="2"] td[data-col="status"]')) === 'on', 3000);

  // One rack: off and back on; the other stays on.
  await page.click('#racks-table tr[data-rack="2"] button[data-action="off"]');
  await waitFor('rack 2 off, rack 1 on', async () => { const x = await mcus(); return x['2'].mcuStatus === 100 && x['1'].mcuStatus === 0; }, 15000);
  await waitFor('rack 2 shown off', async () => (await text(page, '#racks-table tr[data-rack="2"] td[data-col="status"]')) === 'off', 3000);
  assert.equal(await text(page, '#racks-table tr[data-rack="1"] td[data-col="status"]'), 'on');
  await page.click('#racks-table tr[data-rack="2"] button[data-action="on"]');
  await waitFor('rack 2 on again', async () => (await mcus())['2'].mcuStatus === 0, 15000);

  await page.click('#racks-all-reset');
  await page.click('#racks-table tr[data-rack="1"] button[data-action="reset"]');
  await waitFor('the reset sent', async () => /^Sent: rack 1 reset\./.test(await text(page, '#racks-note')));
  assert.deepEqual((await watch()).sent.filter((s) => /Mcu/.test(s)),
    ['turnOffAllMcus', 'turnOnAllMcus', 'setMcuStatus', 'setMcuStatus', 'resetAllMcus', 'setMcuStatus']);
  assert.deepEqual(page.dialogs.slice(2).map((d) => d.split('\n')[0]), ['Switch off all racks?', 'Switch off rack 2?', 'Reset all racks?', 'Reset rack 1?']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('Channels follow the boards without reload: power off and on by a script, one request at a time', async () => {
  const page = await openPage(browser, '#channels');
  const watch = await watchRpc(page);
  const powered = (rank) => text(page, `#channel-table tr[data-rank="${rank}"] td[data-col="powered"]`);
  await waitFor('channel 13 shown powered', async () => (await powered(13)) === 'on');
  for (const [method, want, word] of [['turnOffAllMcus', false, 'off'], ['turnOnAllMcus', true, 'on']]) {
    assert.equal((await rpc(method)).error, undefined);
    await waitFor(`the server to report channels ${word}`, async () => (await channels())['13'].powered === want, 15000);
    await waitFor(`the page to show channels 1 and 13 ${word}`, async () => (await powered(1)) === word && (await powered(13)) === word, 3000);
    assert.equal(Boolean(await page.$('#channel-table tr[data-rank="13"].alert')), !want, 'an unpowered channel stands out');
    if (!want) await shot(page, 'channels-racks-off');
  }
  const w = await watch();
  assert.equal(w.maxInFlight.getChannels, 1, 'never two requests for the channels at once');
  // Hidden, the view stops asking.
  await page.click('#tabs button[data-panel="system"]');
  page.allowCodes.add(-32123);
  const asked = (await watch()).sent.filter((s) => s === 'getChannels').length;
  await page.click('#tabs button[data-panel="racks"]');
  await page.waitForSelector('#racks-table tr[data-rack="1"]');
  await waitFor('two rack refreshes while the channels are hidden', async () => (await watch()).sent.filter((s) => s === 'getSettings').length >= 3, 8000);
  assert.ok((await watch()).sent.filter((s) => s === 'getChannels').length <= asked + 1, 'no channel requests while hidden');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a refusal note goes once the value is accepted by any path; the refused field shows the value in force', async () => {
  await rpc('setBiasCurrent', { ranks: [4], value: 10 });
  const page = await openPage(browser, '#channels');
  page.allowCodes.add(-32101);
  const bias = field(page, 4, 'bias');
  const errNote = page.locator('#channel-table tr[data-rank="4"] td[data-col="bias"] .note');
  const refuse = async () => {
    const before = await bias.inputValue();
    await bias.fill('1000');
    await bias.press('Enter');
    await waitFor('the refusal beside the field', async () => /^Bias current must be from 0 to/.test(await errNote.textContent()));
    assert.equal(await bias.inputValue(), before, 'the field shows the value in force');
  };
  await waitFor('bias 10 shown', async () => (await bias.inputValue()) === '10');
  // Accepted paths: a script through the API (no notification: seen by the
  // refresh), another page, this page's own entry and step.
  const other = await openPage(browser, '#channels');
  const cases = [
    ['a script', async () => rpc('setBiasCurrent', { ranks: [4], value: 12 }), '12'],
    ['another page', async () => { await field(other, 4, 'bias').fill('11'); await field(other, 4, 'bias').press('Enter'); }, '11'],
    ['this page', async () => { await bias.fill('9.5'); await bias.press('Enter'); }, '9.5'],
    ['a step', async () => { await bias.focus(); await bias.press('ArrowUp'); }, '9.6'],
  ];
  for (const [who, accept, shown] of cases) {
    await refuse();
    await accept();
    await waitFor(`no note left after ${who} set an accepted value`, async () => (await errNote.textContent()) === '' && (await bias.inputValue()) === shown, 3000);
  }
  // Text the page writes itself, and the value in force kept.
  await bias.fill('ten');
  await bias.press('Enter');
  assert.equal(await errNote.textContent(), '"ten" is not a number; the value in force is kept.');
  assert.equal(await bias.inputValue(), '9.6');
  await page.click('#bulk-apply');
  assert.equal(await text(page, '.toolbar .note'), 'Tick the channels to change first (the boxes on the left).');
  assert.ok(near(await biasOf(4), 9.6));
  assert.deepEqual(page.errors, []);
  await other.context().close();
  await page.context().close();
});

test('bias and trigger step by keys and buttons beside the live rate, which greys when frames stop', async () => {
  await rpc('setSettings', { channels: { 5: { biasI: 18e-6, triggerV: 0.1 } }, backend: { intTime: 100 } });
  const page = await openPage(browser, '#channels');
  const bias = field(page, 5, 'bias');
  const trigger = field(page, 5, 'trigger');
  await waitFor('bias 18 shown', async () => (await bias.inputValue()) === '18');
  assert.match(await bias.getAttribute('title'), /±0\.1 µA.*±1 µA/);
  assert.match(await trigger.getAttribute('title'), /±1 mV.*±10 mV/);
  const rate = page.locator('#channel-table tr[data-rank="5"] td[data-col="rate"]');
  assert.equal(await rate.textContent(), '—', 'no rate before acquisition');

  await rpc('setSettings', { backend: { isRunning: true } });
  // Racks switched on again by the tests before may still be resynchronising.
  await waitFor('a live rate beside the bias', async () => Number((await rate.textContent()).replace(/\D/g, '')) > 0, 10000);
  const steps = [
    [bias, 'biasI', 1e6, () => bias.press('ArrowUp'), 18.1],
    [bias, 'biasI', 1e6, () => bias.press('Shift+ArrowUp'), 19.1],
    [bias, 'biasI', 1e6, async () => { await bias.press('ArrowDown'); await bias.press('ArrowDown'); }, 18.9],
    [bias, 'biasI', 1e6, () => page.click('#channel-table tr[data-rank="5"] td[data-col="bias"] button[data-step="up"]'), 19],
    [bias, 'biasI', 1e6, () => page.click('#channel-table tr[data-rank="5"] td[data-col="bias"] button[data-step="down"]', { modifiers: ['Shift'] }), 18],
    [trigger, 'triggerV', 1e3, () => trigger.press('ArrowUp'), 101],
    [trigger, 'triggerV', 1e3, () => trigger.press('PageDown'), 91],
  ];
  for (const [input, key, scale, act, want] of steps) {
    if (input === bias || input === trigger) await input.focus();
    await act();
    await waitFor(`the server to hold ${want}`, async () => near((await channels())['5'][key] * scale, want));
    await waitFor(`the field to show ${want}`, async () => (await input.inputValue()) === String(want));
  }
  assert.equal(await rate.getAttribute('class'), 'num', 'the rate is live');
  await shot(page, 'channels-live-rates');
  await rpc('setSettings', { backend: { isRunning: false } });
  await waitFor('the rate greyed as old', async () => /stale/.test(await rate.getAttribute('class')), 3500);
  assert.match(await page.getAttribute('#channel-table th[data-col="rate"]', 'title'), /^Not live: the last count frame came \d+ s ago\.$/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('layout: the channels table fits 1440 px without sideways scrolling, works at 1280x720, clips no number', async () => {
  await rpc('setSettings', { channels: { 2: { latchFHigh: 12345678901, latchFLow: 1e-7, biasI: 143.06152e-6 } } });
  for (const [w, h] of [[1440, 900], [1280, 720]]) {
    const page = await openPage(browser, '#channels', { width: w, height: h });
    await waitFor('the long values shown', async () => (await field(page, 2, 'latchFHigh').inputValue()) === '1.23457e10');
    assert.equal(await field(page, 1, 'latchFHigh').inputValue(), '1e10');
    assert.equal(await field(page, 2, 'latchFLow').inputValue(), '1e-7');
    const fit = await page.evaluate(() => {
      const box = document.getElementById('channel-scroll');
      const clipped = [...document.querySelectorAll('#channel-table input[type="text"]')]
        .filter((i) => i.scrollWidth > i.clientWidth).map((i) => `${i.dataset.rank}/${i.dataset.field}="${i.value}"`);
      const last = document.querySelector('#channel-table tbody tr:last-child td[data-col="bias"] input').getBoundingClientRect();
      return { sw: box.scrollWidth, cw: box.clientWidth, clipped, bodyW: document.documentElement.scrollWidth, lastRight: last.right };
    });
    assert.deepEqual(fit.clipped, [], `no clipped number at ${w}x${h}`);
    assert.ok(fit.sw <= fit.cw, `no sideways scrolling at ${w}x${h}: ${fit.sw} > ${fit.cw}`);
    assert.ok(fit.bodyW <= w, `the page is not wider than the window at ${w}x${h}`);
    assert.ok(fit.lastRight <= w, 'the bias fields are in view');
    // Usable: the last channel's bias scrolls into view and takes a step.
    const last = page.locator('#channel-table tbody tr:last-child input[data-field="bias"]');
    await last.scrollIntoViewIfNeeded();
    assert.ok(await last.isVisible());
    await shot(page, `channels-${w}x${h}`);
    await page.click('#tabs button[data-panel="racks"]');
    await page.waitForSelector('#racks-table tr[data-rack="2"]');
    await shot(page, `racks-${w}x${h}`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
