// Smaller truths of the page: status texts go once what they announce has
// happened, the live plot's legend is switched at the plot, an IV curve
// keeps its colour when another channel is swept, and temperatures have
// three decimals wherever they are shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launch, openPage, rpc, waitFor, shot } from './harness.mjs';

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

const text = (page, sel) => page.textContent(sel).then((t) => (t || '').trim());
const mcus = async () => (await rpc('getSettings')).result.mcus;

test('a rack command\'s message goes once the boards report the new state', async () => {
  const page = await openPage(browser, '#racks');
  // A command reaches the boards the server has heard from: both report first.
  await waitFor('both racks reporting', async () => (await text(page, '#racks-table tr[data-rack="1"] td[data-col="pll"]')) === 'locked'
    && (await text(page, '#racks-table tr[data-rack="2"] td[data-col="pll"]')) === 'locked', 15000);
  for (const [button, code, word] of [['#racks-all-off', 100, 'off'], ['#racks-all-on', 0, 'on']]) {
    await page.click(button);
    await waitFor('the message', async () => (await text(page, '#racks-note')).startsWith(`Sent: all racks switched ${word}.`));
    await waitFor(`the boards reporting ${word}`, async () => Object.values(await mcus()).every((m) => m.mcuStatus === code), 15000);
    await waitFor(`the message gone with both racks shown ${word}`, async () => (await text(page, '#racks-note')) === ''
      && (await text(page, '#racks-table tr[data-rack="2"] td[data-col="status"]')) === word, 3000);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an IV sweep\'s start note goes when the sweep is over; curves keep their colours when another channel is swept', async () => {
  const page = await openPage(browser, '#iv');
  // The legend's marker of each curve, by label.
  const colours = () => page.$$eval('#iv-counts .u-legend tr.u-series', (rows) => Object.fromEntries(rows
    .map((r) => [r.querySelector('.u-label').textContent, getComputedStyle(r.querySelector('.u-marker')).borderColor])
    .filter(([l]) => l.startsWith('ch '))));
  const sweep = async (ranks) => {
    await page.fill('#iv-ranks', ranks);
    for (const [sel, v] of [['#iv-start', '0'], ['#iv-stop', '6'], ['#iv-step', '1'], ['#iv-int', '50']]) await page.fill(sel, v);
    await page.click('#iv-start-btn');
    await waitFor('the start said', async () => (await text(page, '#panel-iv .toolbar .note')).startsWith('sweep started on channel'));
    // Racks switched on just before may still be getting in step: the sweep
    // then starts late.
    await waitFor('the sweep over, its note gone', async () => (await text(page, '#iv-status')) === 'No sweep is running.'
      && Number(await page.getAttribute('#iv-status', 'data-points')) >= 5 && (await text(page, '#panel-iv .toolbar .note')) === '', 30000)
      .catch(async (e) => {
        throw new Error(`${e.message}: status "${await text(page, '#iv-status')}", ${await page.getAttribute('#iv-status', 'data-points')} points, `
          + `sweeping "${await text(page, '#iv-sweeping')}", note "${await text(page, '#panel-iv .toolbar .note')}"`);
      });
  };
  await sweep('1, 3');
  const first = await colours();
  assert.deepEqual(Object.keys(first), ['ch 1', 'ch 3']);
  await sweep('2');
  const then = await colours();
  assert.deepEqual(Object.keys(then), ['ch 1', 'ch 2', 'ch 3']);
  assert.equal(then['ch 1'], first['ch 1']);
  assert.equal(then['ch 3'], first['ch 3']);
  assert.equal(new Set(Object.values(then)).size, 3, 'three curves, three colours');
  await shot(page, 'iv-three-curves');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the live plot\'s legend is switched just above the plot', async () => {
  await rpc('setSettings', { plotting: { legend_enabled: false } });
  const page = await openPage(browser, '#live');
  const box = await page.locator('#live-legend').boundingBox();
  const plot = await page.locator('#live-plot').boundingBox();
  assert.ok(box.y < plot.y && plot.y - (box.y + box.height) < 40, 'the switch sits right above the plot, outside the options');
  assert.equal(await page.isVisible('#live-plot .u-legend'), false);
  await page.check('#live-legend');
  await page.waitForSelector('#live-plot .u-legend', { state: 'visible' });
  assert.equal((await rpc('getSettings')).result.plotting.legend_enabled, true, 'kept on the server for every browser');
  await page.uncheck('#live-legend');
  await page.waitForSelector('#live-plot .u-legend', { state: 'hidden' });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('temperatures have three decimals wherever they are shown', async () => {
  const page = await openPage(browser, '#racks');
  const kelvin = /\d+\.\d{3} K/;
  await waitFor('rack 1\'s temperature', async () => new RegExp(`^sensor 1: ${kelvin.source}$`).test(await text(page, '#racks-table tr[data-rack="1"] td[data-col="temperature"]')), 15000);
  await page.click('#tabs button[data-panel="temperatures"]');
  await waitFor('the temperature now', async () => new RegExp(`^Sensor 1: ${kelvin.source}$`).test(await text(page, '#temperature-now')));
  await waitFor('readings on the plot', async () => Number(await page.getAttribute('#temperature-plot', 'data-points')) > 0);
  const over = await page.locator('#temperature-plot .u-over').boundingBox();
  await page.mouse.move(over.x + over.width - 3, over.y + over.height / 2);
  await waitFor('the read-out', async () => new RegExp(`^sensor 1: ${kelvin.source} at \\d\\d:\\d\\d:\\d\\d$`).test(await text(page, '#temperature-readout')));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
