// The captcha page for visitors without a pointer or without sight of the
// slider: the keyboard alone solves and fails challenges against the real
// tessel, screen-reader texts and announcements are there, axe-core finds no
// WCAG 2.1 A/AA violation, and the dialog fits phones and a 200 % zoom.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startTesselAndBrowser, shownChallenge, canvasTurn, screenshotPath } from './harness.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const SLIDER = '图片旋转角度';

let run, context, base;

before(async () => {
  run = await startTesselAndBrowser();
  ({ context, base } = run);
});

after(async () => {
  if (run) await run.stop();
});

async function openPage(viewport) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const verifies = [];
  page.on('request', (r) => { if (r.url().includes('/api/v1/captcha/verify')) verifies.push(r.url()); });
  await page.goto(base + '/');
  return { page, verifies };
}

async function axeViolations(page, label) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ path: axePath });
  }
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
  }));
  // The rules that matter here must have run and found something to check.
  const passed = new Set(result.passes.map((r) => r.id));
  const unchecked = ['aria-input-field-name', 'aria-valid-attr-value', 'color-contrast',
    'meta-viewport', 'html-lang-valid', 'button-name', 'role-img-alt']
    .filter((rule) => !passed.has(rule)).map((rule) => `${label}: rule ${rule} did not pass`);
  // "Incomplete" means axe could not decide (say, text over a picture): count
  // it as a finding too, so a pass is a pass.
  return [...result.violations, ...result.incomplete].map((v) =>
    `${label}: ${v.id}: ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)
    .concat(unchecked);
}

function focusedIsSlider(page) {
  return page.evaluate(() => document.activeElement === document.querySelector('[role=slider]'));
}

async function sliderState(page) {
  return page.getByRole('slider', { name: SLIDER }).evaluate((e) => ({
    now: e.getAttribute('aria-valuenow'), text: e.getAttribute('aria-valuetext'),
    min: e.getAttribute('aria-valuemin'), max: e.getAttribute('aria-valuemax'),
  }));
}

async function press(page, key, times = 1) {
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
}

// From the current value: Home, then Page Up past the target and arrows back.
async function keysTo(page, target) {
  await press(page, 'Home');
  const pages = Math.ceil(target / 10);
  await press(page, 'PageUp', pages);
  await press(page, 'ArrowLeft', pages * 10 - target);
}

// Holds the page's next timer of `ms` milliseconds (the reload after a pass,
// the new challenge after a failure) until releaseTimer, so that a state that
// lasts only that long can be examined at leisure.
function holdTimer(page, ms) {
  return page.evaluate((held) => {
    const later = window.setTimeout;
    window.setTimeout = (fn, wait) => {
      if (wait !== held) return later(fn, wait);
      window.setTimeout = later;
      window.heldTimer = fn;
      return 0;
    };
  }, ms);
}

function releaseTimer(page) {
  return page.evaluate(() => window.heldTimer());
}

async function statusSays(page, text) {
  await page.locator('[role=status]', { hasText: text }).waitFor({ timeout: 5000 });
}

test('keyboard alone: Tab to the slider, keys to the upright angle, Enter passes', async () => {
  // A narrow phone (280 px) also gives the slider a shorter travel than the desktop.
  const { page, verifies } = await openPage({ width: 280, height: 653 });
  const { angle } = await shownChallenge(page);
  assert.ok(angle > 4 && angle < 355, `angle ${angle}`);
  const target = Math.round(angle);

  await page.keyboard.press('Tab');
  assert.ok(await focusedIsSlider(page), 'Tab reaches the slider first');
  assert.deepEqual(await sliderState(page), { now: '0', text: '0 度', min: '0', max: '360' });
  const ring = await page.locator('[role=slider]').evaluate((e) => {
    const s = getComputedStyle(e);
    return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
  });
  assert.ok(ring.style !== 'none' && ring.width >= 2, `focus ring ${JSON.stringify(ring)}`);

  // Enter on the untouched slider sends nothing.
  await press(page, 'Enter');
  await press(page, 'End');
  assert.equal((await sliderState(page)).now, '360');
  await press(page, 'PageDown');
  assert.equal((await sliderState(page)).now, '350');
  await press(page, 'ArrowDown');
  assert.equal((await sliderState(page)).now, '349');
  await press(page, 'ArrowUp', 2);
  assert.equal((await sliderState(page)).now, '351');
  await press(page, 'ArrowRight', 20);
  assert.equal((await sliderState(page)).now, '360', 'the value stops at the end');
  await keysTo(page, target);
  assert.deepEqual(await sliderState(page),
    { now: String(target), text: `${target} 度`, min: '0', max: '360' });
  // The keys turned the picture itself: the marker now stands at the top.
  const left = await canvasTurn(page);
  assert.ok(Math.min(left, 360 - left) < 3, `picture still off by ${left}`);

  await holdTimer(page, 1500);
  const verified = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/verify'));
  await press(page, 'Enter');
  const answer = await verified;
  assert.equal(new URL(answer.url()).searchParams.get('angle'), String(target));
  assert.deepEqual(await answer.json(), { code: 0, msg: 'success' });
  assert.equal(verifies.length, 1, 'only the Enter on a turned slider was sent');
  await statusSays(page, '验证成功');
  assert.deepEqual(await axeViolations(page, 'success state'), []);
  await page.screenshot({ path: screenshotPath('captcha-narrow-phone-passed.png') });
  const reloaded = page.waitForEvent('load');
  await releaseTimer(page);
  await reloaded;
  await page.close();
});

test('a wrong angle by keyboard fails; the failure and the new challenge are announced', async () => {
  const { page } = await openPage({ width: 360, height: 740 });
  const first = await shownChallenge(page);
  const wrong = Math.round(first.angle > 180 ? first.angle - 90 : first.angle + 90);
  await page.keyboard.press('Tab');
  assert.ok(await focusedIsSlider(page));
  await keysTo(page, wrong);

  const verified = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/verify'));
  await holdTimer(page, 1000);
  await press(page, 'Enter');
  assert.deepEqual(await (await verified).json(), { code: 1, msg: 'failed' });
  await statusSays(page, '验证失败，请重试');
  assert.deepEqual(await axeViolations(page, 'failure state'), []);
  await page.screenshot({ path: screenshotPath('captcha-phone-failed.png') });
  const nextInfo = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/info'),
    { timeout: 10000 });
  await releaseTimer(page);
  const info = await (await nextInfo).json();
  assert.equal(info.code, 0);
  assert.notEqual(info.msg, first.id);
  await page.locator(`.cp-modal[data-ready="${info.msg}"]`).waitFor({ timeout: 10000 });
  await statusSays(page, '已换一张新图片，请重新转正');

  // Focus stayed on the slider, back at 0: the next try needs no Tab.
  assert.ok(await focusedIsSlider(page));
  assert.equal((await sliderState(page)).now, '0');
  const second = Math.round(await canvasTurn(page));
  await keysTo(page, second);
  const passed = page.waitForResponse((r) => r.url().includes('/api/v1/captcha/verify'));
  await press(page, 'Enter');
  assert.deepEqual(await (await passed).json(), { code: 0, msg: 'success' });
  await page.close();
});

// A 200 % zoom of a 1280 x 800 window lays the page out as a 640 x 400 one;
// 400 % of 1280 x 1024 gives 320 x 256, the size WCAG 2.1 asks content to reflow to.
const VIEWPORTS = [
  { name: 'phone', width: 360, height: 740, shot: 'captcha-phone.png' },
  { name: 'narrow-phone', width: 280, height: 653 },
  { name: 'phone-landscape', width: 740, height: 360 },
  { name: 'zoom-200', width: 640, height: 400, shot: 'captcha-zoom-200.png' },
  { name: 'zoom-400', width: 320, height: 256 },
  { name: 'desktop', width: 1280, height: 800, shot: 'captcha-desktop.png' },
];

test('every size: whole dialog in reach, no sideways scrolling, no axe violation', async () => {
  const problems = [];
  for (const vp of VIEWPORTS) {
    const { page } = await openPage({ width: vp.width, height: vp.height });
    await shownChallenge(page);
    problems.push(...await axeViolations(page, vp.name));
    const sideways = await page.evaluate(() => {
      const mask = document.querySelector('.cp-mask');
      return Math.max(document.documentElement.scrollWidth - window.innerWidth,
        mask.scrollWidth - mask.clientWidth);
    });
    if (sideways > 0) problems.push(`${vp.name}: scrolls sideways by ${sideways}px`);
    for (const sel of ['.cp-title', '.cp-tip', '.cp-pic', '.cp-track', '.cp-handle', '.cp-close',
      '.cp-msg']) {
      const el = page.locator(sel);
      await el.scrollIntoViewIfNeeded();
      const box = await el.boundingBox();
      if (!box || box.x < 0 || box.y < 0 || box.x + box.width > vp.width + 0.5 ||
          box.y + box.height > vp.height + 0.5) {
        problems.push(`${vp.name}: ${sel} cannot be brought fully into view: ${JSON.stringify(box)}`);
      }
    }
    if (vp.shot) {
      await page.locator('.cp-mask').evaluate((m) => { m.scrollTop = 0; });
      await page.keyboard.press('Tab');
      await press(page, 'PageUp', 4);
      await page.screenshot({ path: screenshotPath(vp.shot) });
    }
    await page.close();
  }
  assert.deepEqual(problems, []);
});

test('reduced motion turns the transitions off', async () => {
  const durations = async (motion) => {
    const page = await context.newPage();
    await page.emulateMedia({ reducedMotion: motion });
    await page.goto(base + '/');
    await page.locator('.cp-modal').waitFor();
    const d = await page.evaluate(() => {
      const modal = document.querySelector('.cp-modal');
      modal.className += ' cp-ok';
      document.querySelector('.cp-track').className += ' cp-snap';
      const of = (sel) => getComputedStyle(document.querySelector(sel)).transitionDuration;
      return [of('.cp-bar'), of('.cp-handle'), of('.cp-fill')];
    });
    await page.close();
    return d;
  };
  assert.deepEqual(await durations('no-preference'), ['1.5s', '0.3s, 0.3s', '0.3s, 0.3s']);
  assert.deepEqual(await durations('reduce'), ['0s', '0s', '0s']);
});
