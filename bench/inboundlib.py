"""What the inbound benchmarks (ingest, fanout) share: a `brenvo server` of their own with
a webhook secret and one WhatsApp number linked to a project, and the socket and wrk
helpers of bench/http (loaded from that script, not copied)."""
import importlib.machinery
import socket
import importlib.util
import os
import resource
import secrets
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
from benchlib import Client, free_port  # noqa: E402,F401


def _load_http():
    loader = importlib.machinery.SourceFileLoader("bench_http", os.path.join(HERE, "http"))
    spec = importlib.util.spec_from_loader("bench_http", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


http = _load_http()
say = http.say
INSTANCE = "bancada"


def raise_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class InboundServer:
    """`brenvo server` on a free port in a temporary folder, WEBHOOK_SECRET set, the number
    INSTANCE linked to project 1, `extra_env` over that. Stopped (SIGINT, then SIGKILL) and removed on leaving."""

    def __init__(self, exe, extra_env=None):
        self.exe = exe
        self.extra_env = dict(extra_env or {})
        self.dir = tempfile.mkdtemp(prefix="brenvo-inbound-")
        self.port = free_port()
        self.db = os.path.join(self.dir, "server.db")
        self.secret = secrets.token_hex(16)
        self.proc = None

    def __enter__(self):
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": home,
               "XDG_DATA_HOME": os.path.join(home, ".local/share"), "BV_LOCAL": "0",
               "CRM_SECRET": secrets.token_hex(32), "DB_PATH": self.db, "CRM_PORT": str(self.port),
               "WEBHOOK_SECRET": self.secret}
        env.update(self.extra_env)
        with open(os.path.join(self.dir, "server.log"), "wb") as log:
            self.proc = subprocess.Popen([self.exe, "server"], env=env, cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                sys.exit(f"{self.exe} did not start (see its log)")
            try:
                c = Client(self.port, timeout=1)
                if c.request("GET", "/static/css/app.css")[0] == 200:
                    c.close()
                    break
            except OSError:
                time.sleep(0.05)
        db = sqlite3.connect(self.db, timeout=10)
        db.execute("INSERT OR IGNORE INTO companies (id, name, email, status) VALUES (1, 'Bancada', 'b@x', 'active')")
        db.execute("INSERT OR IGNORE INTO crm_projects (id, name, company_id) VALUES (1, 'Bancada', 1)")
        db.execute("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, ?)", (INSTANCE,))
        db.commit()
        db.close()
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def count(self, sql):
        db = sqlite3.connect(self.db, timeout=10)
        try:
            return db.execute(sql).fetchone()[0]
        finally:
            db.close()


def webhook_body(msg_id, phone, text="mensagem de bancada"):
    return ('{"event":"messages.upsert","instance":"%s","data":{"key":{"remoteJid":"%s@s.whatsapp.net",'
            '"fromMe":false,"id":"%s"},"pushName":"Cliente","message":{"conversation":"%s"},'
            '"messageTimestamp":1700000000}}' % (INSTANCE, phone, msg_id, text))


def commit_name():
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              timeout=5).stdout.strip() or "?"
    except OSError:
        return "?"
