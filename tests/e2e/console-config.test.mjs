// The protection configuration screens against the real vantor and the
// stand-in engine: a site added through the form is stored with its servers;
// a rule the engine rejects shows the engine's answer and stores nothing; a
// certificate uploaded as files shows its names and is stored. Each test
// skips itself while the server under test lacks the screen's routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import fs from 'node:fs';
import { startConsole, notIsolated, addAccount, loginAs, go, shot, token, offers } from './console-harness.mjs';

const PW = 'Config#2024x';
let h, tok;
before(async () => {
  if (notIsolated) return;
  h = await startConsole();
  addAccount(h, 'boss', PW, '0');
  tok = await token(h, 'boss', PW);
});
after(async () => { if (h) await h.stop(); });

// Skips the test (with the reason) when the server answers 404 for the route.
async function needs(t, method, p) {
  if (await offers(h, tok, method, p)) return true;
  t.skip(`${method} ${p} answers 404 on this server`);
  return false;
}

test('a site added through the form is stored with its servers', { skip: notIsolated }, async (t) => {
  if (!(await needs(t, 'GET', '/api/v1/sites/'))) return;
  const page = await h.context.newPage();
  await loginAs(h, page, 'boss', PW);
  await go(h, page, 'sites');
  await page.getByRole('button', { name: '添加站点' }).click();
  const dialog = page.getByRole('dialog', { name: '添加站点' });
  await dialog.getByLabel('域名').fill(' shop.example.com ');
  await dialog.getByLabel('描述').fill('网店');
  await dialog.getByLabel('服务器 1 地址').fill('10.0.0.1');
  await dialog.getByLabel('服务器 1 端口').fill('8080');
  await dialog.getByLabel('服务器 1 权重').fill('3');
  await dialog.getByRole('button', { name: '添加服务器' }).click();
  await dialog.getByLabel('服务器 2 地址').fill('::1');
  await dialog.getByLabel('服务器 2 端口').fill('8081');
  await dialog.getByLabel('服务器 2 权重').fill('2');
  await dialog.getByLabel('IP 白名单（每行一个）').fill('192.168.1.1\n 192.168.1.2 ');
  await dialog.getByRole('button', { name: '保存' }).click();
  await page.locator('[data-test=sites]').getByText('shop.example.com').waitFor();
  const [row] = h.sql("SELECT host, upstream, ip_whitelist, description FROM waf_sites");
  assert.equal(row[0], 'shop.example.com');
  assert.match(row[1], /"servers": \{ "10\.0\.0\.1:8080":3,"\[::1\]:8081":2 \} \}$/);
  assert.equal(row[2], '["192.168.1.1","192.168.1.2"]');
  assert.equal(row[3], '网店');
  await page.screenshot({ path: shot('console-sites.png'), fullPage: true });
  await page.close();
});

test('a rule rejected by the engine shows its answer and stores nothing', { skip: notIsolated }, async (t) => {
  if (!(await needs(t, 'GET', '/api/v1/rules/'))) return;
  const page = await h.context.newPage();
  await loginAs(h, page, 'boss', PW);
  await go(h, page, 'rules');
  await page.getByRole('button', { name: '添加规则' }).click();
  const dialog = page.getByRole('dialog', { name: '添加规则' });
  await dialog.getByLabel('名称').fill('坏规则');
  const editor = dialog.getByLabel('规则脚本', { exact: true });
  await editor.fill('');
  // The editor keeps the indentation of the line on Enter.
  await editor.pressSequentially('if x then');
  await editor.press('Enter');
  await editor.press('Tab');
  await editor.pressSequentially('return true');
  await editor.press('Enter');
  await editor.pressSequentially('end end');
  assert.equal(await editor.inputValue(), 'if x then\n    return true\n    end end');
  await dialog.getByRole('button', { name: '保存' }).click();
  const error = dialog.locator('[data-test=form-error]');
  await error.waitFor();
  assert.match(await error.innerText(), /'<eof>' expected near 'end'/);
  assert.equal(h.sql("SELECT COUNT(*) FROM waf_rules WHERE name='坏规则'")[0][0], '0');
  await page.screenshot({ path: shot('console-rule-rejected.png'), fullPage: true });

  await editor.fill('if x then\n    return true\nend\nreturn false\n');
  await dialog.getByRole('button', { name: '保存' }).click();
  await page.locator('[data-test=rules]').getByText('坏规则').waitFor();
  assert.equal(h.sql("SELECT content FROM waf_rules WHERE name='坏规则'")[0][0], 'if x then\\n    return true\\nend\\nreturn false\\n');
  await page.close();
});

test('a certificate uploaded as files shows its names and is stored', { skip: notIsolated }, async (t) => {
  if (!(await needs(t, 'GET', '/api/v1/certs/'))) return;
  const dir = fs.mkdtempSync(path.join(h.tmp, 'cert-'));
  const crt = path.join(dir, 'site.crt'), key = path.join(dir, 'site.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '20', '-subj', '/CN=a.example.com',
    '-addext', 'subjectAltName=DNS:a.example.com,DNS:*.b.example.com', '-keyout', key, '-out', crt], { stdio: 'ignore' });
  const page = await h.context.newPage();
  await loginAs(h, page, 'boss', PW);
  await go(h, page, 'certs');
  await page.getByRole('button', { name: '添加证书' }).click();
  const dialog = page.getByRole('dialog', { name: '添加证书' });
  await dialog.getByText('上传文件').click();
  await dialog.locator('input[type=file][name=certFiles]').setInputFiles(crt);
  await dialog.locator('input[type=file][name=keyFiles]').setInputFiles(key);
  await dialog.getByRole('button', { name: '解析证书' }).click();
  const checked = dialog.locator('[data-test=cert-checked]');
  await checked.waitFor();
  assert.match(await checked.innerText(), /a\.example\.com[\s\S]*\*\.b\.example\.com/);
  await dialog.getByRole('button', { name: '保存' }).click();
  await page.locator('[data-test=certs]').getByText('*.b.example.com').waitFor();
  assert.equal(h.sql('SELECT sni FROM waf_certs')[0][0], '["a.example.com","*.b.example.com"]');
  // Twenty days left: the list marks it as expiring.
  await page.locator('[data-test=certs] .expiring').first().waitFor();
  await page.screenshot({ path: shot('console-certs.png'), fullPage: true });
  await page.close();
});
