// A stand-in for Google's OAuth and Calendar v3 services for the browser checks, on
// 127.0.0.1: the consent page sends the browser back with a code, the token endpoint checks
// the PKCE verifier against the S256 challenge, the calendar endpoints record their bodies
// and bearer tokens. (The C++ suites use fake_google.cpp, which behaves alike.)
import crypto from 'node:crypto';
import http from 'node:http';

export async function startFakeGoogle({ email = 'vendedor@empresa.test', items = [] } = {}) {
  const codes = new Map();      // code → {challenge, redirect}
  const access = new Set();
  const refresh = new Set();
  const requests = [];
  let serial = 0;
  const state = { email, items };

  const send = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(typeof body === 'string' ? body : JSON.stringify(body));
  };
  const srv = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const rec = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body: raw, auth: req.headers.authorization || '' };
      requests.push(rec);
      if (req.method === 'GET' && url.pathname === '/o/oauth2/v2/auth') {
        const back = new URL(url.searchParams.get('redirect_uri'));
        back.searchParams.set('state', url.searchParams.get('state') || '');
        const code = 'codigo-' + (++serial);
        codes.set(code, { challenge: url.searchParams.get('code_challenge'), redirect: url.searchParams.get('redirect_uri') });
        back.searchParams.set('code', code);
        res.writeHead(302, { Location: back.toString() });
        res.end();
        return;
      }
      if (req.method === 'POST' && url.pathname === '/token') {
        const f = new URLSearchParams(raw);
        if (f.get('grant_type') === 'authorization_code') {
          const c = codes.get(f.get('code'));
          codes.delete(f.get('code'));
          const challenge = crypto.createHash('sha256').update(f.get('code_verifier') || '').digest('base64url');
          if (!c || c.challenge !== challenge || c.redirect !== f.get('redirect_uri')) return send(res, 400, { error: 'invalid_grant' });
          const at = 'acesso-' + (++serial), rt = 'renovacao-' + (++serial);
          access.add(at); refresh.add(rt);
          return send(res, 200, { access_token: at, refresh_token: rt, expires_in: 3599 });
        }
        if (f.get('grant_type') === 'refresh_token' && refresh.has(f.get('refresh_token'))) {
          const at = 'acesso-' + (++serial);
          access.add(at);
          return send(res, 200, { access_token: at, expires_in: 3599 });
        }
        return send(res, 400, { error: 'invalid_grant' });
      }
      if (url.pathname.startsWith('/calendar/v3/')) {
        if (!access.has(rec.auth.replace(/^Bearer /, ''))) return send(res, 401, { error: { code: 401 } });
        if (url.pathname === '/calendar/v3/users/me/calendarList/primary') return send(res, 200, { id: state.email });
        const events = '/calendar/v3/calendars/primary/events';
        if (req.method === 'GET' && url.pathname === events) return send(res, 200, { items: state.items });
        if (req.method === 'POST' && url.pathname === events) return send(res, 200, { id: 'google-' + (++serial) });
        if (req.method === 'PUT') return send(res, 200, raw);
        if (req.method === 'DELETE') { res.writeHead(204); res.end(); return; }
      }
      send(res, 404, { error: 'not scripted' });
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${srv.address().port}`;
  return {
    base,
    state,
    requests,
    env: {
      GOOGLE_AUTH_URL: base + '/o/oauth2/v2/auth',
      GOOGLE_TOKEN_URL: base + '/token',
      GOOGLE_API_URL: base,
      GOOGLE_CLIENT_ID: 'cliente-teste.apps',
      GOOGLE_CLIENT_SECRET: 'segredo-do-cliente',
    },
    close: () => new Promise((resolve) => { srv.closeAllConnections?.(); srv.close(resolve); }),
  };
}
