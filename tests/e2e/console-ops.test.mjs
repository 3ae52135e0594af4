// Attack logs and system maintenance against the real vantor: a log search
// through the form finds the seeded rows; a backup downloads and restores.
// Each test skips itself while the server under test lacks the routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startConsole, notIsolated, addAccount, loginAs, go, shot, token, offers } from './console-harness.mjs';

const PW = 'Opera#2024x';
let h, tok;
before(async () => {
  if (notIsolated) return;
  h = await startConsole();
  addAccount(h, 'boss', PW, '0');
  tok = await token(h, 'boss', PW);
});
after(async () => { if (h) await h.stop(); });

async function needs(t, method, p) {
  if (await offers(h, tok, method, p)) return true;
  t.skip(`${method} ${p} answers 404 on this server`);
  return false;
}

test('a log search through the form finds the seeded rows', { skip: notIsolated }, async (t) => {
  if (!(await needs(t, 'GET', '/api/v1/logs/'))) return;
  h.sql(`INSERT INTO waf_rules (id, name, description, content) VALUES (7, 'SQL注入', '', 'return false');
    INSERT INTO waf_logs (ip, host, url, data, country, province, city, rule_id, update_time) VALUES
    ('203.0.113.9', 'shop.example.com', '/login?id=1', 'union select 1', '中国', '北京', '北京', 7, NOW() - INTERVAL 2 HOUR),
    ('203.0.113.9', 'shop.example.com', '/cart', 'or 1=1', '中国', '北京', '北京', 7, NOW() - INTERVAL 1 HOUR),
    ('198.51.100.4', 'blog.example.com', '/', '<script>', '美国', '加州', '洛杉矶', 7, NOW() - INTERVAL 30 MINUTE),
    ('203.0.113.9', 'shop.example.com', '/old', 'old', '中国', '北京', '北京', 7, NOW() - INTERVAL 3 DAY)`);
  const page = await h.context.newPage();
  await loginAs(h, page, 'boss', PW);
  await go(h, page, 'logs');
  const table = page.locator('[data-test=logs] .el-table__body-wrapper tbody > tr.el-table__row');
  await table.first().waitFor();
  assert.equal(await table.count(), 4);
  await page.getByLabel('IP').fill('203.0.113.9');
  await page.getByLabel('地区').fill('北京');
  const p = (n) => String(n).padStart(2, '0');
  const day = (d) => `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  await page.getByLabel('搜索攻击日志').getByPlaceholder('开始时间').fill(day(new Date(Date.now() - 86400000)));
  await page.getByLabel('搜索攻击日志').getByPlaceholder('结束时间').fill(day(new Date(Date.now() + 3600000)));
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: '搜索' }).click();
  await page.getByText('搜索结果（最多 300 条）：2 条').waitFor();
  const urls = await page.locator('[data-test=logs] tbody > tr.el-table__row').allInnerTexts();
  assert.equal(urls.length, 2);
  assert.ok(urls[0].includes('/cart') && urls[1].includes('/login?id=1'), urls.join('|'));
  await page.screenshot({ path: shot('console-logs.png'), fullPage: true });
  if (await offers(h, tok, 'GET', '/api/v1/logs/top-ip')) {
    await go(h, page, 'dashboard');
    await page.waitForTimeout(1000);
    await page.screenshot({ path: shot('console-dashboard-data.png'), fullPage: true });
  }
  await page.close();
});

test('a backup downloads and restores', { skip: notIsolated }, async (t) => {
  if (!(await needs(t, 'GET', '/api/v1/sysconf/backup'))) return;
  h.sql("INSERT INTO waf_cdn (host, uri, cache_time) VALUES ('kept.example.com', '/', '60')");
  const page = await h.context.newPage();
  await loginAs(h, page, 'boss', PW);
  await go(h, page, 'system');
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '下载备份' }).click()]);
  assert.equal(download.suggestedFilename(), 'backup.sql');
  const file = `${h.tmp}/backup.sql`;
  await download.saveAs(file);
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /CREATE TABLE `waf_cdn`/);
  assert.match(text, /kept\.example\.com/);
  await page.screenshot({ path: shot('console-system.png'), fullPage: true });

  // Changed after the backup; the restore brings the backed-up state back.
  h.sql("DELETE FROM waf_cdn; INSERT INTO waf_cdn (host, uri, cache_time) VALUES ('later.example.com', '/', '60')");
  await page.getByLabel('备份文件').setInputFiles(file);
  await page.getByRole('button', { name: '恢复备份' }).click();
  await page.getByRole('dialog', { name: '确认恢复' }).getByRole('button', { name: '确定' }).click();
  await page.getByText('备份数据已导入').waitFor();
  assert.deepEqual(h.sql('SELECT host FROM waf_cdn').map((r) => r[0]), ['kept.example.com']);
  await page.close();
});
