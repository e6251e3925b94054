// A server that stops answering without closing its connections: here the
// process is frozen (SIGSTOP), as a hung process or a network that drops
// packets leaves the page. The page must say so within 3 s, mark what the
// server fed as old, and be back to normal by itself once it answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launch, openPage, waitFor, watchRpc, shot } from './harness.mjs';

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

const opacity = (page, sel) => page.$eval(sel, (e) => Number(getComputedStyle(e).opacity));
const RACK_TEMP = '#racks-table tr[data-rack="1"] td[data-col="temperature"]';
const RACK_STATUS = '#racks-table tr[data-rack="1"] td[data-col="status"]';

test('a frozen server is said within 3 s with racks, temperatures and clock marked old, and the page recovers by itself', async () => {
  const page = await openPage(browser, '#racks', { width: 1440, height: 900 });
  const watch = await watchRpc(page);
  await waitFor('rack 1 with its temperature', async () => /^sensor 1: \d+\.\d{3} K/.test(await page.textContent(RACK_TEMP)), 15000);
  for (const sel of [RACK_TEMP, RACK_STATUS, '#clock']) assert.equal(await opacity(page, sel), 1, `${sel} is not marked old`);
  assert.equal(await page.isHidden('#server-notice'), true);

  const pid = server.proc.pid;
  process.kill(pid, 'SIGSTOP');
  const stoppedAt = Date.now();
  try {
    await page.waitForSelector('#server-notice:not([hidden])', { timeout: 3000 });
    const said = Date.now() - stoppedAt;
    assert.ok(said <= 3000, `said ${said} ms after the server froze`);
    assert.match(await page.textContent('#server-notice'), /^The server has not answered since \d\d:\d\d:\d\d\./);
    assert.equal(await page.getAttribute('#connection', 'data-state'), 'silent');
    assert.equal(await page.textContent('#connection'), 'not answering');
    for (const sel of [RACK_TEMP, RACK_STATUS, '#clock']) assert.equal(await opacity(page, sel), 0.5, `${sel} is marked old`);
    // The clock stands at the last answer instead of ticking on.
    const clock = await page.textContent('#clock');
    await waitFor('a second of the page\'s own clock', async () => Date.now() - stoppedAt > said + 1100);
    assert.equal(await page.textContent('#clock'), clock);
    await shot(page, 'silent-racks-1440x900');
    await page.click('#tabs button[data-panel="temperatures"]');
    assert.equal(await opacity(page, '#temperature-now'), 0.5, 'the temperature is marked old');
    await page.setViewportSize({ width: 1280, height: 720 });
    await shot(page, 'silent-temperatures-1280x720');
    // The silence lasts 10 s: the page keeps asking, one pulse at a time.
    await new Promise((r) => setTimeout(r, Math.max(0, 10000 - (Date.now() - stoppedAt))));
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  const continuedAt = Date.now();
  await page.waitForSelector('#server-notice', { state: 'hidden', timeout: 5000 });
  const back = Date.now() - continuedAt;
  assert.ok(back <= 5000, `back ${back} ms after the server continued`);
  assert.equal(await page.getAttribute('#connection', 'data-state'), 'connected');
  assert.equal(await opacity(page, '#temperature-now'), 1);
  await waitFor('the clock ticking again', async () => {
    const a = await page.textContent('#clock');
    await new Promise((r) => setTimeout(r, 1100));
    return (await page.textContent('#clock')) !== a;
  }, 5000, 0);
  assert.equal((await watch()).maxInFlight.getBackend, 1, 'never two pulses on their way');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a hidden page sends no pulse and is not called silent when shown again', async () => {
  const page = await openPage(browser);
  const watch = await watchRpc(page);
  await waitFor('a pulse', async () => (await watch()).sent.includes('getBackend'), 3000);
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  const before = (await watch()).sent.filter((m) => m === 'getBackend').length;
  // Longer than the pulse's period and its 2 s of patience.
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal((await watch()).sent.filter((m) => m === 'getBackend').length, before, 'no pulse while hidden');
  assert.equal(await page.getAttribute('#connection', 'data-state'), 'connected');
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await waitFor('a pulse at once', async () => (await watch()).sent.filter((m) => m === 'getBackend').length > before, 1000);
  assert.equal(await page.getAttribute('#connection', 'data-state'), 'connected');
  assert.equal(await page.isHidden('#server-notice'), true);
  await page.context().close();
});
