// The logged-in caller: the session token and what its claims say (id, name,
// role). Kept in sessionStorage so a reload keeps the login but a closed tab
// does not.
import { reactive } from 'vue';

const KEY = 'zelta.token';

export const ROLE_NAMES = { 0: '管理员', 1: '操作员', 2: '审计员' };

function claims(token) {
  try {
    const part = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    const bytes = Uint8Array.from(atob(part), (c) => c.charCodeAt(0));
    return JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    return null;
  }
}

export const session = reactive({
  token: '',
  uid: 0,
  usr: '',
  role: '',
  notice: '', // shown on the login screen after a forced logout
});

function apply(token) {
  const c = token ? claims(token) : null;
  session.token = c ? token : '';
  session.uid = c ? Number(c.jti) : 0;
  session.usr = c ? c.sub : '';
  session.role = c ? String(c.aud) : '';
}

export function startSession(token) {
  sessionStorage.setItem(KEY, token);
  session.notice = '';
  apply(token);
}

export function endSession(notice = '') {
  sessionStorage.removeItem(KEY);
  apply('');
  session.notice = notice;
}

apply(sessionStorage.getItem(KEY) || '');

// What each role is offered; the server refuses the rest anyway.
export const can = {
  get admin() { return session.role === '0'; },
  get configure() { return session.role === '0' || session.role === '1'; },
  get audit() { return session.role === '0' || session.role === '2'; },
};
