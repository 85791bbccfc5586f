"""A throwaway PostgreSQL server on loopback for the persistence tests.

    python tests/pgserver.py start DIR   prints the connection string
    python tests/pgserver.py stop DIR

The test fixtures use the same functions when no server was given to them.
Only the standard library is used, so CI can call it before any install.
"""
import glob
import os
import shutil
import socket
import subprocess
import sys

SERVER_USER = "postgres"


def _bindir():
    for d in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.path.exists(os.path.join(d, "pg_ctl")):
            return d
    found = shutil.which("pg_ctl")
    if not found:
        raise RuntimeError("pg_ctl not found (is the postgresql package installed?)")
    return os.path.dirname(found)


def _run(cmd):
    # The server refuses to run as root: run its tools as the server's own user.
    if os.geteuid() == 0:
        cmd = ["runuser", "-u", SERVER_USER, "--"] + cmd
    # a sanitizer runtime preloaded into the tests' interpreter is not for the server
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {out.stderr.strip() or out.stdout.strip()}")
    return out.stdout


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(workdir):
    """Initialise and start a server under `workdir`; returns its connection string."""
    bindir = _bindir()
    os.makedirs(workdir, exist_ok=True)
    if os.geteuid() == 0:
        shutil.chown(workdir, SERVER_USER, SERVER_USER)
    data = os.path.join(workdir, "data")
    port = _free_port()
    _run([os.path.join(bindir, "initdb"), "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--no-sync"])
    # loopback only, sockets kept in the work folder, no fsync: a test server
    options = f"-h 127.0.0.1 -p {port} -k {workdir} -F"
    _run([os.path.join(bindir, "pg_ctl"), "-D", data, "-l", os.path.join(workdir, "server.log"),
          "-o", options, "-w", "start"])
    return f"postgresql+psycopg2://postgres@127.0.0.1:{port}/postgres"


def stop(workdir):
    data = os.path.join(workdir, "data")
    if os.path.exists(os.path.join(data, "postmaster.pid")):
        _run([os.path.join(_bindir(), "pg_ctl"), "-D", data, "-m", "fast", "-w", "stop"])


if __name__ == "__main__":
    action, folder = sys.argv[1], sys.argv[2]
    if action == "start":
        print(start(folder))
    elif action == "stop":
        stop(folder)
    else:
        sys.exit(f"unknown action {action!r}")
