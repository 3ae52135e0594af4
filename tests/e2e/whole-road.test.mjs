// The whole road in one browser: vantor with two real engine nodes and the
// real captcha server. A site added in the console is served through the
// engine; an SQL injection gets the block page and shows in the attack log
// and on the dashboard; a CDN entry makes the second fetch a cache hit on
// each node until the console's purge; a site in challenge mode sends the
// browser to the captcha, which it solves, and then lets it through.
// Screenshots of each step land in the e2e output folder as road-*.png.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, notIsolated, addAccount, loginAs, go, shot, demoUpstream } from './console-harness.mjs';
import { shownChallenge, dragSlider } from './harness.mjs';

const PW = 'Road#2024x';
const SHOP = 'shop.zelta.test';
const GUARD = 'guard.zelta.test';
const SQLI = "/?id=1'%20or%20'1'='1";
let h, up, page;

before(async () => {
  if (notIsolated) return;
  h = await startConsole({ engines: 2 });
  up = await demoUpstream();
  addAccount(h, 'boss', PW, '0');
  page = await h.context.newPage();
  await loginAs(h, page, 'boss', PW);
});
after(async () => {
  if (up) await up.close();
  if (h) await h.stop();
});

const through = (host, p = '/', node = 0) => `http://${host}:${h.nodes[node].http}${p}`;

// Adds a site through the console's form: one upstream server (the demo
// site), the SQL injection rule, and the protection mode picked or typed.
async function addSite(host, mode) {
  await go(h, page, 'sites');
  await page.getByRole('button', { name: '添加站点' }).click();
  const dialog = page.getByRole('dialog', { name: '添加站点' });
  await dialog.getByLabel('域名').fill(host);
  await dialog.getByLabel('服务器 1 地址').fill('127.0.0.1');
  await dialog.getByLabel('服务器 1 端口').fill(String(up.port));
  if (mode) {
    // A mode the menu does not list is typed in and taken as written.
    await dialog.getByRole('combobox', { name: '防护模式' }).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.type(mode);
    await page.getByRole('option', { name: mode, exact: true }).click();
  }
  await dialog.getByRole('combobox', { name: '启用的规则' }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('option', { name: 'SQL注入' }).click();
  await dialog.getByLabel('描述').click(); // closes the menu
  await dialog.getByRole('button', { name: '保存' }).click();
  await page.locator('[data-test=sites]').getByText(host).waitFor();
}

// A screenshot of a tab in front (one behind others may never paint).
async function snap(tab, name) {
  await tab.bringToFront();
  await tab.screenshot({ path: shot(name), fullPage: true });
}

// Clicks a screen's refresh button and waits for the answer it asks for and
// the page's next frame.
// Clicks a screen's refresh button; answers the JSON of the screen's `api`
// request. A screen may wait for its other requests before it shows it.
async function refresh(tab, button, api) {
  const [response] = await Promise.all([
    tab.waitForResponse((r) => new URL(r.url()).pathname === api),
    tab.getByRole('button', { name: button }).click(),
  ]);
  await tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  return response.json();
}

// Fetches a path in the browser from a page of the same origin; answers
// { status, cache } with the X-Cache header. The demo site's answers carry
// no freshness, so the browser's own cache never answers; a 'no-store' or
// 'reload' fetch would send no-cache and ask the engine for a fresh copy.
async function fetchHere(tab, url) {
  return tab.evaluate(async (u) => {
    const r = await fetch(u);
    await r.text();
    return { status: r.status, cache: r.headers.get('X-Cache') };
  }, url);
}

test('a site added in the console is served, and an SQL injection is blocked, logged and counted', { skip: notIsolated }, async () => {
  await addSite(SHOP);
  assert.deepEqual(JSON.parse(h.sql(`SELECT rules FROM waf_sites WHERE host='${SHOP}'`)[0][0]).map(Number), [45]);
  await snap(page, 'road-1-site-added.png');

  // The console's own pages stay open on the attack log and the dashboard.
  const logs = await h.context.newPage();
  await loginAs(h, logs, 'boss', PW);
  await go(h, logs, 'logs');
  await logs.getByText('最新日志（最多 1000 条）：0 条').waitFor();
  const dash = await h.context.newPage();
  await loginAs(h, dash, 'boss', PW);
  await go(h, dash, 'dashboard');
  const attacksToday = dash.locator('[data-test=today] .figure').filter({ hasText: '今日攻击次数' }).locator('.value');
  await attacksToday.filter({ hasText: /^0$/ }).waitFor();

  const site = await h.context.newPage();
  const shown = await site.goto(through(SHOP));
  assert.equal(shown.status(), 200);
  await site.getByRole('heading', { name: '演示商店 · Demo shop' }).waitFor();
  assert.equal(up.hits('/'), 1);
  await snap(site, 'road-2-site-through-engine.png');

  const blocked = await site.goto(through(SHOP, SQLI));
  const blockedAt = Date.now();
  assert.equal(blocked.status(), 403);
  await site.getByRole('heading', { name: '403 Forbidden' }).waitFor();
  const eventId = await site.locator('code').innerText();
  assert.match(eventId, /^[0-9a-f]{16}$/);
  assert.equal(up.hits('/'), 1, 'the blocked request reached the site');
  await snap(site, 'road-3-blocked.png');

  // Both screens show it within 2 s of the block, each by its own refresh.
  const logRow = logs.locator('[data-test=logs] tbody > tr.el-table__row').filter({ hasText: SHOP });
  let seenLog = 0, seenDash = 0;
  while ((!seenLog || !seenDash) && Date.now() - blockedAt < 2000) {
    if (!seenLog) {
      await refresh(logs, '最新日志', '/api/v1/logs/');
      if (await logRow.count()) seenLog = Date.now();
    }
    if (!seenDash) {
      // The dashboard's figures: visits, attacks, clients, addresses.
      const today = await refresh(dash, '刷新', '/api/v1/logs/today');
      if (today[1] === 1) seenDash = Date.now();
    }
  }
  assert.ok(seenLog, 'the attack log did not show the attack within 2 s');
  assert.ok(seenDash, 'the dashboard did not count the attack within 2 s');
  // It shows the figure once the rest of its queries (the charts) are back.
  await attacksToday.filter({ hasText: /^1$/ }).waitFor();
  const row = await logRow.innerText();
  assert.match(row, /127\.0\.0\.1/);
  assert.match(row, /SQL注入/);
  assert.match(row, /\/\?id=1/);
  // The row's detail names the event id of the block page.
  await logRow.locator('.el-table__expand-icon').click();
  await logs.locator('[data-test=logs] pre').filter({ hasText: eventId }).waitFor();
  await snap(logs, 'road-4-attack-log.png');

  // The visits of the browsing reach the dashboard with the nodes' counters.
  const visitsToday = dash.locator('[data-test=today] .figure').filter({ hasText: '今日访问量' }).locator('.value');
  for (let i = 0; i < 20 && !/^[1-9]/.test(await visitsToday.innerText()); i++) {
    await dash.waitForTimeout(500);
    await refresh(dash, '刷新', '/api/v1/logs/today');
  }
  assert.match(await visitsToday.innerText(), /^[1-9]/);
  await dash.waitForTimeout(800); // charts settle
  await snap(dash, 'road-5-dashboard.png');
  for (const p of [logs, dash, site]) await p.close();
});

test('a CDN entry serves the second fetch from each node\'s cache until the console purges it', { skip: notIsolated }, async () => {
  await go(h, page, 'cdn');
  await page.getByRole('button', { name: '添加条目' }).click();
  const dialog = page.getByRole('dialog', { name: '添加缓存条目' });
  await dialog.getByLabel('域名').fill(SHOP);
  await dialog.getByLabel('URI').fill('/products.html');
  await dialog.getByLabel('缓存时间（秒）').fill('3600');
  await dialog.getByRole('button', { name: '保存' }).click();
  await page.locator('[data-test=cdn]').getByText('/products.html').waitFor();

  // One tab per node, on the site's origin there, so fetch reads X-Cache.
  const tabs = [];
  for (let n = 0; n < h.nodes.length; n++) {
    const tab = await h.context.newPage();
    // The second node is not told of changes: it finds them within its poll interval.
    for (let i = 0; i < 50; i++) {
      const r = await tab.goto(through(SHOP, '/', n)).catch(() => null);
      if (r && r.status() === 200) break;
      await tab.waitForTimeout(200);
    }
    await tab.getByRole('heading', { name: '演示商店 · Demo shop' }).waitFor();
    tabs.push(tab);
  }
  for (let n = 0; n < tabs.length; n++) {
    const url = through(SHOP, '/products.html', n);
    // Until the node has read the entry the answer carries no X-Cache.
    let first = await fetchHere(tabs[n], url);
    for (let i = 0; i < 50 && first.cache === null; i++) {
      await tabs[n].waitForTimeout(200);
      first = await fetchHere(tabs[n], url);
    }
    assert.deepEqual(first, { status: 200, cache: 'MISS' }, `node ${n + 1}`);
    const fetched = up.hits('/products.html');
    assert.deepEqual(await fetchHere(tabs[n], url), { status: 200, cache: 'HIT' }, `node ${n + 1}`);
    assert.equal(up.hits('/products.html'), fetched, `a cache hit on node ${n + 1} reached the site`);
  }
  const afterHits = up.hits('/products.html');

  await page.getByRole('button', { name: '清理缓存' }).click();
  const purge = page.getByRole('dialog', { name: '清理 CDN 缓存' });
  await purge.getByLabel('域名').fill(SHOP);
  await purge.getByLabel('URI（前缀）').fill('/products.html');
  await snap(page, 'road-6-cdn-purge.png');
  await purge.getByRole('button', { name: '保存' }).click();
  await page.getByText('缓存已清理').waitFor();
  // The purge went to every node.
  for (let n = 0; n < tabs.length; n++) {
    assert.equal((await fetchHere(tabs[n], through(SHOP, '/products.html', n))).cache, 'MISS', `node ${n + 1}`);
  }
  assert.equal(up.hits('/products.html'), afterHits + tabs.length);
  await tabs[0].goto(through(SHOP, '/products.html'));
  await snap(tabs[0], 'road-7-cached-page.png');
  for (const t of tabs) await t.close();
});

test('a site in challenge mode sends the browser to the captcha and lets it through once solved', { skip: notIsolated }, async () => {
  await addSite(GUARD, 'challenge');
  assert.equal(h.sql(`SELECT mode FROM waf_sites WHERE host='${GUARD}'`)[0][0], 'challenge');
  await snap(page, 'road-8-challenge-site.png');

  const tab = await h.context.newPage();
  // A clean request goes through; the injection brings the captcha instead.
  await tab.goto(through(GUARD));
  await tab.getByRole('heading', { name: '演示商店 · Demo shop' }).waitFor();
  const before = up.hits('/');
  await tab.goto(through(GUARD, SQLI));
  assert.equal(await tab.title(), '曜岚安全验证');
  const { angle } = await shownChallenge(tab);
  await snap(tab, 'road-9-captcha.png');
  assert.equal(up.hits('/'), before, 'the challenged request reached the site');

  await tab.evaluate(() => { window.beforeReload = true; });
  const verified = tab.waitForResponse((r) => r.url().includes('/api/v1/captcha/verify'));
  await dragSlider(tab, angle);
  const answer = await verified;
  assert.deepEqual(await answer.json(), { code: 0, msg: 'success' });
  // The token header stays inside the engine; the browser gets its pass.
  const headers = await answer.allHeaders();
  assert.equal(headers['x-waf-token'], undefined);
  assert.match(headers['set-cookie'] || '', /^zelta_pass=/, JSON.stringify(headers));
  // The page reloads itself, with the pass, and now shows the site.
  await tab.waitForFunction(() => window.beforeReload === undefined, null, { timeout: 15000 });
  const jar = await h.context.cookies(through(GUARD));
  assert.ok(jar.some((c) => c.name === 'zelta_pass'), 'the browser kept no pass from the verification answer');
  await tab.getByRole('heading', { name: '演示商店 · Demo shop' }).waitFor();
  assert.ok(tab.url().includes('id=1'), tab.url());
  assert.equal(up.hits('/'), before + 1);
  await snap(tab, 'road-10-passed.png');
  await tab.close();
});
