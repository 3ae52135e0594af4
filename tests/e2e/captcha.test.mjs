// The captcha page in a real browser against a real tessel: drag the slider to
// the angle read from a marker picture and see the success state and the
// reload; drag to a wrong angle and see the failure state and a new challenge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startTesselAndBrowser, shownChallenge, dragSlider } from './harness.mjs';

let run, context, base;

before(async () => {
  run = await startTesselAndBrowser();
  ({ context, base } = run);
});

after(async () => {
  if (run) await run.stop();
});

// The slider travels 180 px for a whole turn of the picture.
async function drag(page, angle) {
  const track = await page.locator('.cp-track').boundingBox();
  assert.equal(track.width - 40, 180);
  await dragSlider(page, angle);
}

test('the upright angle passes, shows success and reloads the page', async () => {
  const page = await context.newPage();
  await page.goto(base + '/');
  assert.equal(await page.title(), '曜岚安全验证');
  await page.getByText('拖动圆形滑块使得图片角度为正').waitFor();
  const { angle } = await shownChallenge(page);
  assert.ok(angle > 4 && angle < 355, `angle ${angle}`);
  await page.evaluate(() => { window.beforeReload = true; });
  const verified = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/verify'));
  await drag(page, angle);
  const answer = await (await verified).json();
  assert.deepEqual(answer, { code: 0, msg: 'success' });
  await page.locator('.cp-modal.cp-ok').waitFor({ timeout: 5000 });
  // After the progress bar the page reloads itself.
  await page.waitForFunction(() => window.beforeReload === undefined, null, { timeout: 10000 });
  await page.locator('.cp-modal[data-ready]').waitFor({ timeout: 15000 });
  await page.close();
});

test('a wrong angle shows failure and starts a new challenge', async () => {
  const page = await context.newPage();
  await page.goto(base + '/some/challenged/path');
  const first = await shownChallenge(page);
  const wrong = first.angle > 180 ? first.angle - 90 : first.angle + 90;
  const verified = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/verify'));
  const nextInfo = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/info'),
    { timeout: 10000 });
  await drag(page, wrong);
  assert.deepEqual(await (await verified).json(), { code: 1, msg: 'failed' });
  await page.locator('.cp-modal.cp-bad').waitFor({ timeout: 5000 });
  const info = await (await nextInfo).json();
  assert.equal(info.code, 0);
  assert.notEqual(info.msg, first.id);
  await page.locator(`.cp-modal[data-ready="${info.msg}"]:not(.cp-bad)`).waitFor({ timeout: 10000 });
  // The handle is back at the start for the new challenge.
  const handleLeft = await page.locator('.cp-handle').evaluate((e) => e.style.left);
  assert.equal(handleLeft, '0px');
  await page.close();
});

test('without fetch and pointer events the page falls back to XHR and mouse events', async () => {
  const page = await context.newPage();
  await page.addInitScript(() => { delete window.fetch; delete window.PointerEvent; });
  const kinds = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/v1/captcha/info') || r.url().includes('/api/v1/captcha/verify')) {
      kinds.push(r.resourceType());
    }
  });
  await page.goto(base + '/');
  assert.equal(await page.evaluate(() => typeof window.fetch + ' ' + typeof window.PointerEvent),
    'undefined undefined');
  const { angle } = await shownChallenge(page);
  const verified = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/verify'));
  await drag(page, angle);
  assert.deepEqual(await (await verified).json(), { code: 0, msg: 'success' });
  assert.deepEqual(kinds, ['xhr', 'xhr']);
  await page.locator('.cp-modal.cp-ok').waitFor({ timeout: 5000 });
  await page.close();
});

test('a browser without canvas gets a notice instead of the widget', async () => {
  const page = await context.newPage();
  await page.addInitScript(() => { delete HTMLCanvasElement.prototype.getContext; });
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/api/v1/captcha/')) asked.push(r.url()); });
  await page.goto(base + '/');
  await page.getByText('您的浏览器版本过旧').waitFor({ timeout: 5000 });
  assert.equal(await page.locator('.cp-modal').count(), 0);
  assert.deepEqual(asked, []);
  await page.close();
});
