// The real vantor for the console's browser tests: a temporary installation
// root with the built vantor, the stand-in engine, a console certificate made
// by openssl, the bundled console as web/static and a fresh database on the
// test run's MariaDB (or on a private one started here when the tests run on
// their own). The first administrator is made by the installation's own
// script, so the tests go through its enrolment like a new installation.
// With `engines`, the real engine takes the stand-in's place (and the real
// captcha server comes with it), as an installation runs them.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { outputDir, markerPng } from './harness.mjs';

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

// Conf text of the engine for one node; quoted values as the file reads them.
function engineConf(keys) {
  return Object.entries(keys).map(([k, v]) => `${k} = "${String(v).replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`).join('\n') + '\n';
}

// The engine binary into <root>sbin/: a hard link where the file system
// allows it (the sanitized binary is large), else a copy; not a symbolic
// link, since the engine finds its root through its resolved path.
function placeEngine(root) {
  fs.mkdirSync(path.join(root, 'sbin'), { recursive: true });
  const exe = path.join(root, 'sbin', 'zelta');
  try { fs.linkSync(path.join(buildDir, 'src/engine/zelta'), exe); } catch { fs.copyFileSync(path.join(buildDir, 'src/engine/zelta'), exe); }
  fs.chmodSync(exe, 0o755);
}

// The process of an engine root's pid file, when it is an engine.
function enginePid(root) {
  try {
    const pid = Number(fs.readFileSync(path.join(root, 'logs', 'zelta.pid'), 'utf8').trim().split(/\s+/)[0]);
    return pid > 1 && fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'zelta' ? pid : 0;
  } catch { return 0; }
}

// startConsole() runs vantor with the stand-in engine. startConsole({ engines: n })
// runs n real engine nodes instead: the first in vantor's root, which vantor
// starts, the others in roots of their own on the same database, started
// here once vantor has started (and killed by name) its own; all of them in
// wafNodes. vantor's captcha server comes with them, with one marker picture.
// h.nodes lists { root, http, admin, log() } per node; the browser resolves
// every name under .zelta.test to 127.0.0.1.
export async function startConsole({ engines = 0 } = {}) {
  const bins = engines ? ['src/vantor/vantor', 'src/engine/zelta', 'src/tessel/tessel'] : ['src/vantor/vantor', 'tools/engine-stub/zelta'];
  for (const bin of bins) {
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
    // vantor ends its engine itself on SIGTERM; what is left goes by its pid.
    for (const n of h.nodes || []) {
      const pid = enginePid(n.root);
      if (pid) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    }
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
    fs.chmodSync(path.join(root, 'vantor'), 0o755);
    if (!engines) {
      fs.copyFileSync(path.join(buildDir, 'tools/engine-stub/zelta'), path.join(root, 'sbin', 'zelta'));
      fs.chmodSync(path.join(root, 'sbin', 'zelta'), 0o755);
    }
    const conf = path.join(root, 'web', 'conf');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', path.join(conf, 'server.key'),
      '-out', path.join(conf, 'server.crt')], { stdio: 'ignore' });
    h.ca = fs.readFileSync(path.join(conf, 'server.crt'));
    h.port = await freePort();
    const enginePort = await freePort();
    h.engineCalls = path.join(root, 'sbin', 'engine-calls.log');
    const dsn = `root:${dbPassword}@tcp(127.0.0.1:${dbPort})/${h.db}?charset=utf8mb4&parseTime=true&loc=Local`;
    const runEnv = { ...env, TZ: process.env.TZ || 'Asia/Shanghai', ASAN_OPTIONS: 'detect_leaks=0' };
    let wafNodes = [`127.0.0.1:${enginePort}`];
    if (engines) {
      h.tesselPort = await freePort();
      runEnv.TESSEL_TEST_ADDR = `127.0.0.1:${h.tesselPort}`;
      fs.mkdirSync(path.join(root, 'captcha', 'images'), { recursive: true });
      fs.writeFileSync(path.join(root, 'captcha', 'images', 'marker.png'), markerPng());
      fs.copyFileSync(path.join(buildDir, 'src/tessel/tessel'), path.join(root, 'captcha', 'tessel'));
      fs.chmodSync(path.join(root, 'captcha', 'tessel'), 0o755);
      h.nodes = [];
      for (let i = 1; i <= engines; i++) {
        const n = { root: i === 1 ? root : path.join(tmp, `node${i}`), http: await freePort(), admin: `127.0.0.1:${await freePort()}` };
        n.log = () => { try { return fs.readFileSync(path.join(n.root, 'logs', 'zelta.log'), 'utf8'); } catch { return ''; } };
        placeEngine(n.root);
        fs.mkdirSync(path.join(n.root, 'conf'), { recursive: true });
        // Short intervals: the test watches the figures and the nodes that
        // nobody tells follow the changes quickly.
        fs.writeFileSync(path.join(n.root, 'conf', 'zelta.conf'), engineConf({
          listen_http: `127.0.0.1:${n.http}`, listen_https: `127.0.0.1:${await freePort()}`, admin: n.admin,
          threads: 2, node_name: `node-${i}`, tessel_addr: `127.0.0.1:${h.tesselPort}`, poll_interval: '1s',
          stats_interval: '1s', ...(i === 1 ? {} : { dsn }),
        }), { mode: 0o600 });
        h.nodes.push(n);
      }
      wafNodes = h.nodes.map((n) => n.admin);
    }
    fs.writeFileSync(path.join(conf, 'config.json'), JSON.stringify({
      addr: `127.0.0.1:${h.port}`, version: '6.3.0', jwtKey: crypto.randomBytes(16).toString('hex'),
      dsn, wafNodes,
    }), { mode: 0o600 });
    const log = fs.openSync(path.join(tmp, 'vantor.log'), 'a');
    proc = spawn(path.join(root, 'vantor'), [], {
      env: engines ? runEnv : { ...runEnv, ZELTA_ENGINE_ADMIN: `127.0.0.1:${enginePort}` },
      stdio: ['ignore', log, log],
    });
    await waitPort(h.port, proc, 'vantor');
    if (engines) {
      await waitPort(h.nodes[0].http, proc, 'the engine');
      await waitPort(h.tesselPort, proc, 'the captcha server');
      for (const n of h.nodes.slice(1)) {
        execFileSync(path.join(n.root, 'sbin', 'zelta'), [], { env: runEnv, stdio: ['ignore', 'ignore', 'pipe'] });
      }
    } else {
      await waitPort(enginePort, null, 'the stand-in engine');
    }
    h.base = `https://127.0.0.1:${h.port}`;
    h.log = () => fs.readFileSync(path.join(tmp, 'vantor.log'), 'utf8');

    context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true, ignoreHTTPSErrors: true, acceptDownloads: true, locale: 'zh-CN',
      timezoneId: process.env.TZ || 'Asia/Shanghai',
      viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--lang=zh-CN',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ...(engines ? ['--host-resolver-rules=MAP *.zelta.test 127.0.0.1'] : [])],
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

// A demo upstream in this process: the pages of scripts/demo-site (the one
// scripts/run.sh serves) on a free loopback port; `hits(path)` counts the
// requests that reached it for a path.
export async function demoUpstream() {
  const dir = path.join(repo, 'scripts', 'demo-site');
  const hits = new Map();
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    hits.set(p, (hits.get(p) || 0) + 1);
    const name = p === '/' ? 'index.html' : p.slice(1);
    const file = path.join(dir, name);
    if (name.includes('/') || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here\n');
      return;
    }
    const body = fs.readFileSync(file);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    hits: (p) => hits.get(p) || 0,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}
