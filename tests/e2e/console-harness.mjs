// The real vantor for the console's browser tests: a temporary installation
// root with the built vantor, the stand-in engine, a console certificate made
// by openssl, the bundled console as web/static and a fresh database on the
// test run's MariaDB (or on a private one started here when the tests run on
// their own). The first administrator is made by the installation's own
// script, so the tests go through its enrolment like a new installation.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { outputDir } from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
export const repo = path.resolve(here, '../..');
const buildDir = process.env.ZELTA_BUILD_DIR || path.join(repo, 'build', 'test');
const consoleDist = path.join(repo, 'web', 'console', 'dist');
export const ADMIN_PW = 'First#2024x';

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitPort(port, proc, what) {
  for (let i = 0; i < 300; i++) {
    if (proc && proc.exitCode !== null) throw new Error(`${what} ended with ${proc.exitCode}`);
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} did not start listening on ${port}`);
}

function bash(script, args = [], input) {
  return execFileSync('bash', ['-c', `source '${repo}/scripts/lib/mariadb.sh'; source '${repo}/scripts/lib/first-admin.sh'; ${script}`, 'sh', ...args],
    { input, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
}

// The same one-time password an authenticator shows for an otpauth:// URL
// (TOTP, HMAC-SHA-256, 6 digits, 30 s).
export function totp(url, at = Date.now()) {
  const secret = new URL(url).searchParams.get('secret').toUpperCase().replace(/=+$/, '');
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const ch of secret) bits += alphabet.indexOf(ch).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 30000)));
  const h = crypto.createHmac('sha256', key).update(counter).digest();
  const o = h[h.length - 1] & 15;
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, '0');
}

// vantor kills processes by name (the engine's and the captcha server's) as
// it does in production, so it runs only inside the PID namespace of
// scripts/test.sh; elsewhere the console tests skip themselves.
export const isolated = process.env.ZELTA_TEST_NS === '1';
export const notIsolated = isolated ? false : 'vantor kills processes by name: run the console tests through scripts/test.sh';

export async function startConsole() {
  for (const bin of ['src/vantor/vantor', 'tools/engine-stub/zelta']) {
    assert.ok(fs.existsSync(path.join(buildDir, bin)), `${bin} is not built in ${buildDir}`);
  }
  assert.ok(fs.existsSync(path.join(consoleDist, 'index.html')), 'the console is not built: run scripts/console.sh');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'console-e2e-'));
  const env = { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('ZELTA_'))) };
  let dbDir = process.env.ZELTA_TEST_DB_DIR, dbPassword = process.env.ZELTA_TEST_DB_PASSWORD;
  let dbPort = Number(process.env.ZELTA_TEST_DB_PORT || 0), ownDb = false;
  let proc, context;
  const h = { tmp };

  h.stop = async () => {
    if (context) await context.close().catch(() => {});
    if (proc && proc.exitCode === null) {
      proc.kill('SIGTERM');
      await new Promise((r) => { proc.once('exit', r); setTimeout(r, 5000); });
    }
    // vantor ends its engine itself on SIGTERM.
    if (h.db) { try { h.sql(`DROP DATABASE IF EXISTS \`${h.db}\``, false); } catch { /* gone */ } }
    if (ownDb) { try { bash('mariadb_stop "$1"', [dbDir]); } catch { /* gone */ } }
    fs.rmSync(tmp, { recursive: true, force: true });
  };

  try {
    if (!dbPort) {
      ownDb = true;
      dbDir = path.join(tmp, 'db');
      dbPort = await freePort();
      dbPassword = crypto.randomBytes(12).toString('hex');
      bash('mariadb_start "$1" "$2" "$3"', [dbDir, String(dbPort), dbPassword]);
    }
    h.db = `zc_${crypto.randomBytes(5).toString('hex')}`;
    // Statements on the test database through the MariaDB client; rows as arrays of texts.
    h.sql = (text, inDb = true) => {
      const out = execFileSync('mariadb', ['--no-defaults', `--socket=${dbDir}/run/mysqld.sock`, '-uroot', '-N', '-B',
        ...(inDb ? [h.db] : [])], { input: text, env: { ...process.env, MYSQL_PWD: dbPassword }, encoding: 'utf8' });
      return out.split('\n').filter((l) => l !== '').map((l) => l.split('\t'));
    };
    h.sql(`CREATE DATABASE \`${h.db}\` CHARACTER SET utf8mb4`, false);
    h.sql(fs.readFileSync(path.join(repo, 'schema', 'schema.sql'), 'utf8'));
    h.sql(bash('first_admin_sql admin "$1"', [ADMIN_PW]));

    const root = h.root = path.join(tmp, 'zelta');
    fs.mkdirSync(path.join(root, 'web', 'conf'), { recursive: true });
    fs.mkdirSync(path.join(root, 'sbin'));
    fs.cpSync(consoleDist, path.join(root, 'web', 'static'), { recursive: true });
    fs.copyFileSync(path.join(buildDir, 'src/vantor/vantor'), path.join(root, 'vantor'));
    fs.copyFileSync(path.join(buildDir, 'tools/engine-stub/zelta'), path.join(root, 'sbin', 'zelta'));
    fs.chmodSync(path.join(root, 'vantor'), 0o755);
    fs.chmodSync(path.join(root, 'sbin', 'zelta'), 0o755);
    const conf = path.join(root, 'web', 'conf');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', path.join(conf, 'server.key'),
      '-out', path.join(conf, 'server.crt')], { stdio: 'ignore' });
    h.ca = fs.readFileSync(path.join(conf, 'server.crt'));
    h.port = await freePort();
    const enginePort = await freePort();
    h.engineCalls = path.join(root, 'sbin', 'engine-calls.log');
    fs.writeFileSync(path.join(conf, 'config.json'), JSON.stringify({
      addr: `127.0.0.1:${h.port}`, version: '6.3.0', jwtKey: crypto.randomBytes(16).toString('hex'),
      dsn: `root:${dbPassword}@tcp(127.0.0.1:${dbPort})/${h.db}?charset=utf8mb4&parseTime=true&loc=Local`,
      wafNodes: [`127.0.0.1:${enginePort}`],
    }), { mode: 0o600 });
    const log = fs.openSync(path.join(tmp, 'vantor.log'), 'a');
    proc = spawn(path.join(root, 'vantor'), [], {
      env: { ...env, TZ: process.env.TZ || 'Asia/Shanghai', ASAN_OPTIONS: 'detect_leaks=0',
        ZELTA_ENGINE_ADMIN: `127.0.0.1:${enginePort}` },
      stdio: ['ignore', log, log],
    });
    await waitPort(h.port, proc, 'vantor');
    await waitPort(enginePort, null, 'the stand-in engine');
    h.base = `https://127.0.0.1:${h.port}`;
    h.log = () => fs.readFileSync(path.join(tmp, 'vantor.log'), 'utf8');

    context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true, ignoreHTTPSErrors: true, acceptDownloads: true, locale: 'zh-CN',
      timezoneId: process.env.TZ || 'Asia/Shanghai',
      viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--lang=zh-CN',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    h.context = context;
    return h;
  } catch (e) {
    await h.stop();
    throw e;
  }
}

// One API call from the test itself: { status, body (parsed when JSON), text, headers }.
export function api(h, method, p, { token, json, body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const data = json !== undefined ? Buffer.from(JSON.stringify(json)) : body;
    const req = https.request(`${h.base}${p}`, {
      method, ca: h.ca, headers: { ...(token ? { Authorization: token } : {}),
        ...(json !== undefined ? { 'Content-Type': 'application/json' } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed;
        try { parsed = JSON.parse(text); } catch { parsed = undefined; }
        resolve({ status: res.statusCode, body: parsed, text, headers: res.headers });
      });
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

// A session token for an enrolled account.
export async function token(h, usr, pwd) {
  const url = h.sql(`SELECT otp FROM waf_users WHERE usr='${usr}'`)[0][0];
  const ans = await api(h, 'POST', '/api/v1/users/login', { json: { usr, pwd, otp: totp(url) } });
  assert.ok(ans.body && ans.body.token, ans.text);
  return ans.body.token;
}

// Whether the server under test offers a route: false when it answers 404
// (the handlers of that part are not on this branch yet).
export async function offers(h, tok, method, p) {
  return (await api(h, method, p, { token: tok })).status !== 404;
}

// An enrolled account with a known password and key, made directly in the
// database (id returned).
export function addAccount(h, usr, pwd, role) {
  const hash = execFileSync('bash', ['-c', `source '${repo}/scripts/lib/mariadb.sh'; bcrypt_hash "$1"`, 'sh', pwd], { encoding: 'utf8' }).trim();
  const secret = execFileSync('bash', ['-c', 'head -c 20 /dev/urandom | base32 | tr -d "=\\n"'], { encoding: 'utf8' });
  const url = `otpauth://totp/Zelta:${usr}?algorithm=SHA256&digits=6&issuer=Zelta&period=30&secret=${secret}`;
  h.sql(`INSERT INTO waf_users (usr, pwd, role, otp, first) VALUES ('${usr}', '${hash}', '${role}', '${url}', 0)`);
  return Number(h.sql(`SELECT id FROM waf_users WHERE usr='${usr}'`)[0][0]);
}

// Logs in through the login form and waits for the menu.
export async function loginAs(h, page, usr, pwd) {
  const url = h.sql(`SELECT otp FROM waf_users WHERE usr='${usr}'`)[0][0];
  await page.goto(h.base + '/');
  await page.getByLabel('用户名').fill(usr);
  await page.getByLabel('密码', { exact: true }).fill(pwd);
  await page.getByLabel('动态口令').fill(totp(url));
  await page.getByRole('button', { name: '登录' }).click();
  await page.locator('[data-test=who]').waitFor();
}

export async function go(h, page, screen) {
  await page.goto(`${h.base}/#/${screen}`);
  await page.locator('.page-head h1').first().waitFor();
}

export function shot(name) {
  fs.mkdirSync(outputDir, { recursive: true });
  return path.join(outputDir, name);
}
