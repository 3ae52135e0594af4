// The one client of vantor's API. Every call carries the session token; a 401
// ends the session (the console returns to the login); an {"err":...} answer
// becomes an ApiError with the server's own text.
import { session, endSession } from './session.js';

export class ApiError extends Error {
  constructor(message, status = 200) {
    super(message);
    this.status = status;
  }
  get missing() { return this.status === 404; }
}

async function send(method, path, { json, form, text } = {}) {
  const headers = {};
  if (session.token) headers.Authorization = session.token;
  let body;
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  } else if (form !== undefined) {
    body = form;
  } else if (text !== undefined) {
    headers['Content-Type'] = 'text/plain; charset=utf-8';
    body = text;
  }
  let res;
  try {
    res = await fetch(path, { method, headers, body, cache: 'no-store' });
  } catch (e) {
    throw new ApiError(`无法连接服务器：${e.message}`, 0);
  }
  if (res.status === 401) {
    let why = '';
    try { why = (await res.json()).err || ''; } catch { /* empty body */ }
    endSession(why ? `登录已失效（${why}），请重新登录` : '登录已失效，请重新登录');
    throw new ApiError('登录已失效，请重新登录', 401);
  }
  if (res.status === 404) throw new ApiError('当前服务器未提供此功能', 404);
  if (res.status !== 200) throw new ApiError(`服务器错误（HTTP ${res.status}）`, res.status);
  return res;
}

function parse(raw) {
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

// A read: the decoded answer (lists may be null, which becomes []).
export async function get(path, { list = false } = {}) {
  const raw = await (await send('GET', path)).text();
  const v = parse(raw);
  if (v && typeof v === 'object' && !Array.isArray(v) && typeof v.err === 'string') throw new ApiError(v.err);
  if (v === undefined) throw new ApiError(raw || '服务器应答无法解析');
  return list ? v || [] : v;
}

// A change or an action: succeeds only on an answer with "result":"success".
// Any other answer is shown as it came back: its "err" text, or else the
// whole body (the engine's verdict on a rule script comes back that way).
export async function change(method, path, payload = {}) {
  const raw = await (await send(method, path, payload)).text();
  const v = parse(raw);
  if (v && typeof v === 'object' && v.result === 'success' && v.err === undefined) return v;
  if (v && typeof v === 'object' && typeof v.err === 'string') throw new ApiError(v.err);
  throw new ApiError(raw.trim() || '服务器未返回结果');
}

// A query that posts a body and answers a record or a list.
export async function query(path, payload, { list = false } = {}) {
  const raw = await (await send('POST', path, payload)).text();
  const v = parse(raw);
  if (v && typeof v === 'object' && !Array.isArray(v) && typeof v.err === 'string') throw new ApiError(v.err);
  if (v === undefined) throw new ApiError(raw.trim() || '服务器应答无法解析');
  return list ? v || [] : v;
}

// A file answer saved by the browser under `name`.
export async function download(path, name) {
  const res = await send('GET', path);
  const type = res.headers.get('Content-Type') || '';
  if (!type.startsWith('application/octet-stream')) {
    const raw = (await res.text()).trim();
    const v = parse(raw);
    throw new ApiError((v && v.err) || raw || '下载失败');
  }
  const url = URL.createObjectURL(await res.blob());
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
