// The console against the real vantor: a new installation's administrator
// enrols from its first login (key as QR code and text, own password change
// with a code), then manages accounts and reads the audit trail; a 401 returns
// to the login; an auditor (role "2") is offered no editing controls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startConsole, notIsolated, ADMIN_PW, totp, addAccount, loginAs, go, shot } from './console-harness.mjs';

const NEW_PW = 'Second#2024y';
let h;
before(async () => { if (!notIsolated) h = await startConsole(); });
after(async () => { if (h) await h.stop(); });

const menu = (page) => page.locator('.aside .el-menu-item');

test('first administrator enrols from its first login', { skip: notIsolated }, async () => {
  const page = await h.context.newPage();
  await page.goto(h.base + '/');
  await page.screenshot({ path: shot('console-login.png') });
  await page.getByLabel('用户名').fill('admin');
  await page.getByLabel('密码', { exact: true }).fill(ADMIN_PW);
  await page.getByRole('button', { name: '登录' }).click();

  await page.getByRole('heading', { name: '设置动态口令并修改密码' }).waitFor();
  const url = h.sql("SELECT otp FROM waf_users WHERE usr='admin'")[0][0];
  assert.equal(await page.locator('[data-test=otp-url]').innerText(), url);
  const qr = await page.getByRole('img', { name: '动态口令密钥二维码' }).boundingBox();
  assert.ok(qr.width >= 150, 'the key is drawn as a QR code');
  await page.screenshot({ path: shot('console-enrol.png'), fullPage: true });

  // A wrong code is refused with the server's text and changes nothing.
  await page.getByLabel('当前密码').fill(ADMIN_PW);
  await page.getByLabel('新密码', { exact: true }).fill(NEW_PW);
  await page.getByLabel('再次输入新密码').fill(NEW_PW);
  await page.getByLabel('动态口令（身份验证器显示的六位数字）').fill(totp(url) === '000000' ? '111111' : '000000');
  await page.getByRole('button', { name: '修改密码' }).click();
  await assertText(page.locator('[data-test=account-error]'), '动态口令错误！');
  assert.equal(h.sql("SELECT first FROM waf_users WHERE usr='admin'")[0][0], '1');

  await page.getByLabel('动态口令（身份验证器显示的六位数字）').fill(totp(url));
  await page.getByRole('button', { name: '修改密码' }).click();
  await page.getByText('密码已修改，请使用新密码和动态口令重新登录').waitFor();
  assert.equal(h.sql("SELECT first FROM waf_users WHERE usr='admin'")[0][0], '0');

  // Enrolled: the new password alone is refused, with a code it logs in.
  await page.getByLabel('用户名').fill('admin');
  await page.getByLabel('密码', { exact: true }).fill(NEW_PW);
  await page.getByRole('button', { name: '登录' }).click();
  await assertText(page.locator('[data-test=login-error]'), '动态口令错误，还剩4次机会！');
  await page.screenshot({ path: shot('console-login-refused.png') });
  await page.getByLabel('动态口令').fill(totp(url));
  await page.getByRole('button', { name: '登录' }).click();
  await page.getByRole('heading', { name: '仪表盘' }).waitFor();
  assert.match(await page.locator('[data-test=who]').innerText(), /admin（管理员）/);
  await page.waitForTimeout(800); // charts settle
  await page.screenshot({ path: shot('console-dashboard.png'), fullPage: true });
  await page.close();
});

test('administrator adds an account and finds it in the audit trail', { skip: notIsolated }, async () => {
  const page = await h.context.newPage();
  await loginAs(h, page, 'admin', NEW_PW);
  await go(h, page, 'users');
  await page.getByRole('button', { name: '添加账号' }).click();
  const dialog = page.getByRole('dialog', { name: '添加账号' });
  await dialog.getByLabel('用户名').fill('auditor1');
  // The role picked by keyboard.
  await dialog.getByRole('combobox', { name: '角色' }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('option', { name: '审计员' }).click();
  await dialog.getByLabel('密码', { exact: true }).fill('Audit#2024x');
  await dialog.getByLabel('再次输入密码').fill('Audit#2024y');
  await dialog.getByRole('button', { name: '保存' }).click();
  await assertText(dialog.locator('[data-test=form-error]'), '两次密码输入不一致');
  await dialog.getByLabel('再次输入密码').fill('Audit#2024x');
  await dialog.getByRole('button', { name: '保存' }).click();
  await page.locator('[data-test=users]').getByText('auditor1').waitFor();
  const [row] = h.sql("SELECT role, first, otp FROM waf_users WHERE usr='auditor1'");
  assert.equal(row[0], '2');
  assert.equal(row[1], '1');
  assert.match(row[2], /^otpauth:\/\/totp\/Zelta:auditor1\?/);
  await page.screenshot({ path: shot('console-users.png'), fullPage: true });

  await go(h, page, 'audits');
  await page.locator('[data-test=audits]').getByText(/添加用户Id：\d+、用户名：auditor1/).waitFor();
  await page.getByLabel('内容').fill('登录动态口令错误');
  await page.getByRole('button', { name: '搜索' }).click();
  // The newest list holds both; the search result only the matching record.
  await page.locator('[data-test=audits]').getByText(/添加用户Id/).waitFor({ state: 'detached' });
  assert.equal(await page.locator('[data-test=audits]').getByText('用户admin登录动态口令错误').count(), 1);
  await page.screenshot({ path: shot('console-audits.png'), fullPage: true });
  await page.close();
});

test('an invalid session token returns to the login', { skip: notIsolated }, async () => {
  const page = await h.context.newPage();
  await loginAs(h, page, 'admin', NEW_PW);
  await page.evaluate(() => {
    const t = sessionStorage.getItem('zelta.token');
    sessionStorage.setItem('zelta.token', t.slice(0, -4) + (t.endsWith('AAAA') ? 'BBBB' : 'AAAA'));
  });
  await page.reload();
  await page.getByText('登录已失效（signature is invalid），请重新登录').waitFor();
  await page.getByRole('button', { name: '登录' }).waitFor();
  await page.close();
});

test('an auditor is offered no editing controls', { skip: notIsolated }, async () => {
  addAccount(h, 'watcher', 'Watch#2024x', '2');
  const page = await h.context.newPage();
  await loginAs(h, page, 'watcher', 'Watch#2024x');
  const items = await menu(page).allInnerTexts();
  assert.deepEqual(items, ['仪表盘', '攻击日志', '审计日志', '系统', '我的账号']);
  for (const [screen, absent] of [
    ['sites', ['添加站点']], ['logs', ['删除以前日志']], ['audits', ['删除以前审计记录']],
    ['system', ['下载备份', '恢复备份', '在线更新', '解锁引擎']], ['account', []],
  ]) {
    await go(h, page, screen);
    for (const name of absent) assert.equal(await page.getByRole('button', { name }).count(), 0, `${screen}: ${name}`);
    for (const name of ['修改', '删除', '添加']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, `${screen}: ${name}`);
    }
  }
  // A screen the role may not use falls back to the dashboard.
  await go(h, page, 'sites');
  assert.equal(await page.locator('.page-head h1').innerText(), '仪表盘');
  await go(h, page, 'audits');
  await page.screenshot({ path: shot('console-auditor.png'), fullPage: true });
  await page.close();
});

test('readable on a narrow window, menu in a drawer', { skip: notIsolated }, async () => {
  const page = await h.context.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
  await loginAs(h, page, 'admin', NEW_PW).catch(() => {});
  await page.getByRole('heading', { name: '仪表盘' }).waitFor();
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `no sideways scrolling (${width})`);
  await page.getByRole('button', { name: '打开菜单' }).click();
  await page.locator('.el-drawer .el-menu-item', { hasText: '账号管理' }).click();
  await page.getByRole('heading', { name: '账号管理' }).waitFor();
  await page.locator('.el-drawer').waitFor({ state: 'hidden' });
  await page.screenshot({ path: shot('console-narrow-users.png'), fullPage: true });
  await page.close();
});

async function assertText(locator, text) {
  await locator.waitFor();
  assert.equal((await locator.innerText()).trim(), text);
}


