// A minimal console: log in, then show the account. The session token is kept
// for this tab only.
(function () {
  const form = document.getElementById('login');
  const message = document.getElementById('message');
  const account = document.getElementById('account');
  const profile = document.getElementById('profile');

  async function api(method, path, body) {
    const headers = { 'Content-Type': 'application/json' };
    const token = sessionStorage.getItem('token');
    if (token) headers.Authorization = token;
    const res = await fetch(path, { method, headers, body: body && JSON.stringify(body) });
    const data = await res.json().catch(() => ({ err: res.statusText }));
    if (res.status === 401) sessionStorage.removeItem('token');
    return data;
  }

  async function showAccount() {
    const data = await api('GET', '/api/v1/users/profile');
    if (data.err) {
      account.hidden = true;
      form.hidden = false;
      return;
    }
    profile.replaceChildren();
    for (const key of ['id', 'usr', 'role', 'pwd_expired_at', 'otp']) {
      const dt = document.createElement('dt');
      dt.textContent = key;
      const dd = document.createElement('dd');
      dd.textContent = String(data[key]);
      profile.append(dt, dd);
    }
    form.hidden = true;
    account.hidden = false;
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    message.textContent = '';
    const f = new FormData(form);
    const data = await api('POST', '/api/v1/users/login',
                           { usr: f.get('usr'), pwd: f.get('pwd'), otp: f.get('otp') });
    if (data.err) {
      message.textContent = data.err;
      return;
    }
    sessionStorage.setItem('token', data.token);
    form.reset();
    showAccount();
  });

  document.getElementById('logout').addEventListener('click', () => {
    sessionStorage.removeItem('token');
    account.hidden = true;
    form.hidden = false;
  });

  if (sessionStorage.getItem('token')) showAccount();
})();
