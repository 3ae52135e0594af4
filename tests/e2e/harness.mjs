// A real tessel in a temporary root with one marker picture, and Debian's
// Chromium, for the browser tests. The picture is white with a red disc above
// its centre, so where the disc lands on the page's canvas tells how far the
// picture is turned.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
const repo = path.resolve(here, '../..');
const buildDir = process.env.ZELTA_BUILD_DIR || path.join(repo, 'build', 'test');
const tesselBin = path.join(buildDir, 'src/tessel/tessel');

// Screenshots and other files worth a look after a run (git-ignored).
export const outputDir = process.env.E2E_OUTPUT_DIR || path.join(here, 'output');

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (const b of buf) {
    c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// 200 x 200 white picture with a red disc 60 px above the centre.
export function markerPng() {
  const w = 200, h = 200, rows = Buffer.alloc(h * (w * 4 + 1));
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = y * (w * 4 + 1) + 1 + x * 4;
      const red = (x + 0.5 - 100) ** 2 + (y + 0.5 - 40) ** 2 <= 144;
      rows[o] = red ? 230 : 255; rows[o + 1] = red ? 20 : 255; rows[o + 2] = red ? 20 : 255;
      rows[o + 3] = 255;
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 6;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitListening(port, proc) {
  for (let i = 0; i < 200; i++) {
    if (proc.exitCode !== null) throw new Error(`tessel ended with ${proc.exitCode}`);
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('tessel did not start listening');
}

// Starts tessel and a browser; returns { base, context, stop }.
export async function startTesselAndBrowser() {
  assert.ok(fs.existsSync(tesselBin), `${tesselBin} is not built`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-e2e-'));
  let proc, context;
  const stop = async () => {
    if (context) await context.close();
    if (proc && proc.exitCode === null) proc.kill('SIGTERM');
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  try {
    const root = path.join(tmp, 'captcha');
    fs.mkdirSync(path.join(root, 'images'), { recursive: true });
    fs.writeFileSync(path.join(root, 'images', 'marker.png'), markerPng());
    fs.copyFileSync(tesselBin, path.join(root, 'tessel'));
    fs.chmodSync(path.join(root, 'tessel'), 0o755);
    const port = await freePort();
    proc = spawn(path.join(root, 'tessel'), [], {
      env: { ...process.env, TESSEL_TEST_ADDR: `127.0.0.1:${port}` }, stdio: 'ignore',
    });
    await waitListening(port, proc);
    context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      viewport: { width: 800, height: 600 },
      deviceScaleFactor: 1,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    return { base: `http://127.0.0.1:${port}`, context, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Waits for the widget's picture and returns the challenge id and the
// clockwise turn that makes the shown picture upright (0 .. 360), read from
// where the marker sits on the canvas.
export async function shownChallenge(page) {
  const modal = page.locator('.cp-modal[data-ready]');
  await modal.waitFor({ timeout: 15000 });
  const id = await modal.getAttribute('data-ready');
  return { id, angle: await canvasTurn(page) };
}

// The clockwise turn still needed to bring the marker on the canvas to the top.
export function canvasTurn(page) {
  return page.evaluate(() => {
    const c = document.querySelector('.cp-pic canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let sx = 0, sy = 0, t = 0;
    for (let y = 0; y < c.height; y++) {
      for (let x = 0; x < c.width; x++) {
        const o = (y * c.width + x) * 4, w = (d[o] - d[o + 1]) / 255;
        if (d[o + 3] >= 250 && w > 0.2) { sx += w * (x + 0.5); sy += w * (y + 0.5); t += w; }
      }
    }
    const dx = sx / t - c.width / 2, dy = sy / t - c.height / 2;
    return ((Math.atan2(-dx, -dy) * 180) / Math.PI + 360) % 360;
  });
}

export function screenshotPath(name) {
  fs.mkdirSync(outputDir, { recursive: true });
  return path.join(outputDir, name);
}

// Drags the captcha page's slider by `angle` degrees, as a hand does: past
// the target first (the page ignores drags shorter than 5 px, and a turn
// under 10 degrees is shorter than that), then back onto it.
export async function dragSlider(page, angle) {
  const box = await page.locator('.cp-handle').boundingBox();
  const track = await page.locator('.cp-track').boundingBox();
  const travel = track.width - 40;
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  const target = x + (angle * travel) / 360;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(target + 8, y, { steps: 12 });
  await page.mouse.move(target, y, { steps: 4 });
  await page.mouse.up();
}
