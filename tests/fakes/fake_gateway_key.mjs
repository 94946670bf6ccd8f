// A stand-in Evolution gateway for the browser checks, on 127.0.0.1, that answers only the
// key check: GET /instance/fetchInstances with the good key gives 200, any other key 401.
// Every request is recorded with its apikey header.
import http from 'node:http';

export async function startFakeGatewayKey(goodKey) {
  const requests = [];
  const srv = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const apikey = req.headers.apikey || '';
      requests.push({ method: req.method, path: req.url, apikey });
      const ok = req.method === 'GET' && req.url === '/instance/fetchInstances' && apikey === goodKey;
      res.writeHead(ok ? 200 : 401, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(ok ? [] : { status: 401, error: 'Unauthorized' }));
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    requests,
    close: () => new Promise((resolve) => srv.close(resolve)),
  };
}
