// How the page uses the server's connections: one "/heartbeat" request per
// connect, status polls that never overlap however slow the server answers,
// and a temperature history that stays within its ring however long the
// page stays open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launch, openPage, waitFor, watchRpc, BASE } from './harness.mjs';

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

test('one "/heartbeat" request per connect, at start and after a server restart', async () => {
  // The responses are counted from the first request of the page on.
  const context = await browser.newContext();
  const page = await context.newPage();
  let answered = 0;
  page.on('response', (res) => { if (new URL(res.url()).pathname === '/heartbeat') answered++; });
  await page.goto(`${BASE}/`);
  await page.waitForSelector('#connection[data-state="connected"]', { timeout: 15000 });
  const watch = await watchRpc(page);
  await server.stop();
  try {
    await page.waitForSelector('#connection[data-state="disconnected"]', { timeout: 15000 });
    assert.equal(answered, 1, 'heartbeat requests answered for the first connect');
  } finally {
    // Attempts while the server is down get no answer; the reconnect is one request.
    await server.start();
  }
  await page.waitForSelector('#connection[data-state="connected"]', { timeout: 20000 });
  // The page reads the settings again after the reconnect: by the time they
  // are in, whatever the connect itself asked for has been answered.
  await waitFor('the settings read again', async () => { const w = await watch(); return w.sent.includes('getSettings') && w.inFlight.getSettings === 0; }, 10000);
  assert.equal(answered, 2, 'heartbeat requests answered after the reconnect');
  await context.close();
});

test('the IV status poll never has two requests on their way, also when the server answers slowly and a button asks at once', async () => {
  const page = await openPage(browser, '#iv');
  const watch = await watchRpc(page);
  // Each "ivStatus" answer comes 2.5 s late: longer than the poll's period.
  await page.route('**/api', async (route) => {
    if (/"ivStatus"/.test(route.request().postData() || '')) await new Promise((r) => setTimeout(r, 2500));
    await route.continue();
  });
  await waitFor('a slow status request on its way', async () => (await watch()).inFlight.ivStatus === 1, 5000);
  await page.click('#iv-stop-btn'); // asks for the status at once
  await waitFor('three status requests', async () => (await watch()).sent.filter((m) => m === 'ivStatus').length >= 3, 15000);
  const w = await watch();
  assert.equal(w.maxInFlight.ivStatus, 1, 'status requests at once');
  assert.equal(w.maxInFlight.getChannels, 1, 'channel requests at once');
  await page.unroute('**/api');
  await page.context().close();
});

test('the temperature history keeps at most its capacity of readings however many come', async () => {
  const CAPACITY = 250000; // three days and more at one report a second
  const page = await openPage(browser, '#temperatures');
  await page.selectOption('#temperature-window', 'max');
  // Reports as the "/updates" socket hands them to the page, in batches.
  const sent = CAPACITY + 10000;
  await page.evaluate(async (n) => {
    const { emit } = await import('/assets/streams.js');
    const t0 = Date.now() / 1000 - n;
    for (let i = 0; i < n; i += 5000) {
      const temperatures = [];
      for (let k = i; k < Math.min(n, i + 5000); k++) temperatures.push({ time: t0 + k, 1: { temperature: 3 + (k % 100) / 100 } });
      emit('notification:updateMCUs', { temperatures });
      await new Promise((r) => requestAnimationFrame(r));
    }
  }, sent);
  await waitFor('the plot to hold the full ring', async () =>
    Number(await page.getAttribute('#temperature-plot', 'data-points')) === CAPACITY, 10000);
  assert.match(await page.textContent('#temperature-now'), /^Sensor 1: \d/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
