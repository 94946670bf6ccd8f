"""Pieces the benchmark scripts share: a keep-alive HTTP client with cookies, a free port,
the server's memory figures.

Every benchmark talks HTTP over keep-alive connections, as browsers and gateways do: one
connection per client, reused for request after request, reopened only when the server
closes it.
"""
import http.client
import socket


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def proc_status_kb(pid, field):
    """A kB figure from /proc/PID/status (VmRSS, VmHWM, ...); None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Client:
    """One keep-alive connection to 127.0.0.1:port with its own cookies.

    `connections` counts how many TCP connections it needed: 1 when the server keeps the
    connection open for the whole run."""

    def __init__(self, port, timeout=30.0, cookies=None):
        self.port = port
        self.timeout = timeout
        self.conn = None
        self.cookies = dict(cookies or {})
        self.connections = 0

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method, path, body=None, headers=None):
        """Answers (status, headers, body bytes). A reused connection that the server closed
        meanwhile is reopened once; a failure on a fresh connection is raised."""
        hdrs = dict(headers or {})
        if self.cookies:
            hdrs["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if isinstance(body, str):
            body = body.encode()
        while True:
            fresh = self.conn is None
            if fresh:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
                self.connections += 1
            try:
                self.conn.request(method, path, body, hdrs)
                res = self.conn.getresponse()
                data = res.read()
            except (ConnectionError, http.client.HTTPException):
                self.close()
                if fresh:
                    raise
                continue
            for cookie in res.msg.get_all("Set-Cookie") or []:
                name, _, value = cookie.split(";", 1)[0].partition("=")
                if value:
                    self.cookies[name.strip()] = value
                else:
                    self.cookies.pop(name.strip(), None)
            if res.will_close:
                self.close()
            return res.status, res.msg, data
