"""End-to-end harness: the real cairnvault binary against the stand-in backup server over loopback TLS.

Environment (ctest sets it): CAIRNVAULT_BIN (the daemon), CAIRNVAULT_BIN_DIR (build/bin, holding
cairnvault-standin), CAIRNVAULT_SOURCE_DIR (the source tree, for scripts/make-test-ca).

Typical use in a unittest.TestCase:

    from harness import Session

    def test_something(self):
        s = Session(self)                     # workspace made, nothing started; cleanup registered
        (s.backup_dir / "m" / "d").mkdir(parents=True)
        s.start()                             # stand-in server + daemon, waits for the log-in
        reply = s.request("BackupSize module=m dir=d id=7")
        self.assertEqual(reply["fields"]["result"], {"Success": 0})

Session(test, *, config=None, standin_args=(), auth="check", debug=True, node_env=None, separate_stderr=False,
        node_prefix=())
    Makes a temporary workspace (removed at cleanup) with:
      .root            the workspace directory (pathlib.Path)
      .ca_dir          throwaway CA and server certificate (ca.pem, server.pem, server.key)
      .backup_dir      backup area (`backup_dir`)
      .modules_dir     rsync module files (`[rsync] modules_dir`)
      .secrets_dir     rsync secrets files (`[rsync] secrets_dir`)
      .database_path   queue database (`database_path`; the file is not created)
      .state_dir       the node's state directory (`state_dir`; made by the daemon), with the disks' record
      .log_dir         the daemon's log directory (-l)
      .config_path     storage_config.toml, written by start()
      .username, .password   the log-in the daemon is configured with and the stand-in server checks
    `config` overrides or adds keys: {"backup_dir": "...", "connection": {"port": 1}, "rsync": {...}};
    a value None removes the key. `standin_args` are extra arguments for cairnvault-standin (for example
    ["--auth", "manual"]); `auth` is its --auth mode. `debug` passes -d to the daemon. `node_env` adds
    environment variables for the daemon (PATH, for instance). With `separate_stderr` the daemon's standard
    error is collected apart (stderr_lines, wait_stderr) instead of among its stdout lines. `node_prefix`
    goes before the daemon's command, for a program that execs it (["prlimit", "--nofile=1024:1024"]).
    Registers test.addCleanup(s.stop): processes are always stopped, even when the test fails.

  fake_program(name, script)  puts an executable script named `name` first on the daemon's PATH (before
                              start()); returns its path
  start(wait_login=True)      starts the stand-in server, writes the configuration, starts the daemon and
                              (by default) waits for the daemon's AuthV2; returns that packet event
  start_server() / start_node() / write_config()   the same steps one by one
  send(line)                  writes one request line to the stand-in server (see cairnvault-standin --help)
  request(line, timeout=..)   sends a line that carries id=ID and returns the first packet event with that
                              id received after the call
  mark()                      the number of stand-in events so far, for "after" arguments
  wait_event(pred, after=0, timeout=..)   the first event (dict) at index >= after for which pred is true
  wait_packet(variant=None, id=ANY, conn=None, after=0, timeout=..)   the same for packet events
  wait_login(conn=None, after=0, timeout=..)   the next AuthV2 packet event
  events / packets(...)       what the stand-in server printed so far (dicts)
  wait_log(text, after=0, timeout=..)   the first daemon output line (stdout) containing text
  wait_log_matching(pattern, ...)       the same for a line a regular expression matches
  log_lines()                 the daemon's stdout lines so far; log_file_text(): its log files
  stderr_lines() / wait_stderr(text, after=0, timeout=..)   the same for standard error (separate_stderr)
  node_exit_code(timeout=..)  waits for the daemon to end and returns its status
  restart_node(node_env=..)   kills the daemon (SIGKILL, as a crash would end it), starts it again (with
                              `node_env` when given) and waits for its log-in
  on_stop(clean_up)           has stop() call `clean_up` once both processes have ended, before the workspace
                              is removed (the last registered first): unmounting what the daemon used
  stop()                      stops both processes, runs what on_stop registered; then checks that the password
                              is in no line of the daemon's output or log files, nor in the stand-in's output

Stand-in events (one dict per JSON line): {"event": "packet", "conn": N, "id": ..., "variant": ...,
"fields": {...}} (passwords left out), "connected" (peer), "tls_error" (error), "auth" (accepted), "sent"
(line, every password= value shown as ***), "closed" (reason), "bad_frame" (error), "error" (message, a
request line it could not parse or send).

Every wait raises AssertionError after `timeout` seconds (TIMEOUT by default) with the daemon's last
output and the stand-in's last events, so a test never hangs.

Helpers beside Session:
  poll_until(pred, what, timeout=20)   pred()'s first true value, asked every 20 ms
  SqliteWriteLock(test, path)          another process holding the write lock of an SQLite database from
                                       its creation until release() (or the test's cleanup)
  preload_library(test, directory, name, source)   builds C `source` into `directory`/`name`.so and gives the
                                       environment that loads it into the daemon (LD_PRELOAD); skips the test
                                       without a C compiler
"""

import atexit
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

TIMEOUT = float(os.environ.get("CAIRNVAULT_E2E_TIMEOUT", "30"))
ANY = object()

SOURCE_DIR = pathlib.Path(os.environ.get("CAIRNVAULT_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BIN = os.environ.get("CAIRNVAULT_BIN", str(SOURCE_DIR / "build" / "bin" / "cairnvault"))
BIN_DIR = pathlib.Path(os.environ.get("CAIRNVAULT_BIN_DIR", pathlib.Path(BIN).parent))
STANDIN = str(BIN_DIR / "cairnvault-standin")
# A sanitizer build (ctest sets CAIRNVAULT_SANITIZED there) runs the daemon several times slower and keeps
# freed memory in quarantine beside its shadow memory: its resident memory is not the daemon's own.
SANITIZED = os.environ.get("CAIRNVAULT_SANITIZED") == "1"

_live = set()  # every process started here, killed at interpreter exit if a test forgot


@atexit.register
def _kill_leftovers():
    for proc in list(_live):
        if proc.poll() is None:
            proc.kill()


def poll_until(pred, what, timeout=20.0):
    """pred()'s first true value, asked every 20 ms; AssertionError after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"not within {timeout} s: {what}")


def preload_library(test, directory, name, source):
    """The environment that loads the shared library built from C `source` into the daemon."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        test.skipTest(f"no C compiler to build {name}")
    directory = pathlib.Path(directory)
    source_file, library = directory / f"{name}.c", directory / f"{name}.so"
    source_file.write_text(source)
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source_file), "-ldl"], check=True)
    # AddressSanitizer wants its own library first; a shim only forwards.
    return {"LD_PRELOAD": str(library),
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))}


class SqliteWriteLock:
    """Another process that holds the write lock of the SQLite database at `path` until release()."""

    _HOLDER = textwrap.dedent("""
        import sqlite3, sys
        db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
        db.execute("BEGIN EXCLUSIVE")
        db.execute("CREATE TABLE lock_holder (x)")  # a write, so the lock is a writer's
        print("locked", flush=True)
        sys.stdin.readline()
        db.execute("ROLLBACK")
        print("released", flush=True)
    """)

    def __init__(self, test, path):
        self._proc = subprocess.Popen([sys.executable, "-c", self._HOLDER, str(path)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        test.addCleanup(lambda: (self._proc.kill(), self._proc.communicate()))
        if self._proc.stdout.readline() != "locked\n":
            raise AssertionError(f"could not lock {path}")

    def release(self):
        self._proc.stdin.write("\n")
        self._proc.stdin.flush()
        if self._proc.stdout.readline() != "released\n":
            raise AssertionError("the lock holder did not release its lock")


class ThreadsHeld:
    """Another process that holds the daemon's threads named `name` still (a ptrace interrupt of each, as a
    debugger would), while the rest of the daemon runs on, until release()."""

    _HOLDER = textwrap.dedent("""
        import ctypes, errno, os, sys
        PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH, WALL = 0x4206, 0x4207, 17, 0x40000000
        libc = ctypes.CDLL(None, use_errno=True)
        pid, name = sys.argv[1], sys.argv[2]
        held = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            # A thread may end at any moment (a pool thread idling out): one that is gone is not held.
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() != name:
                        continue
            except (FileNotFoundError, ProcessLookupError):
                continue
            if libc.ptrace(PTRACE_SEIZE, int(tid), 0, 0) != 0 or libc.ptrace(PTRACE_INTERRUPT, int(tid), 0, 0) != 0:
                if ctypes.get_errno() == errno.ESRCH:
                    continue
                sys.exit(f"ptrace: {os.strerror(ctypes.get_errno())}")
            try:
                os.waitpid(int(tid), WALL)
            except ChildProcessError:
                continue
            held.append(int(tid))
        print(f"held {len(held)}", flush=True)
        sys.stdin.readline()
        for tid in held:
            libc.ptrace(PTRACE_DETACH, tid, 0, 0)
        print("released", flush=True)
    """)

    def __init__(self, test, pid, name):
        self._proc = subprocess.Popen([sys.executable, "-c", self._HOLDER, str(pid), name], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        test.addCleanup(lambda: (self._proc.kill(), self._proc.communicate()))
        line = self._proc.stdout.readline()
        if not line.startswith("held "):
            raise AssertionError(f"could not hold the threads named {name}")
        self.count = int(line.split()[1])

    def release(self):
        self._proc.stdin.write("\n")
        self._proc.stdin.flush()
        if self._proc.stdout.readline() != "released\n":
            raise AssertionError("the holder did not let the threads go")


def make_ca(directory, san=None):
    """A throwaway CA and server certificate in `directory` (ca.pem, server.pem, server.key)."""
    args = [str(SOURCE_DIR / "scripts" / "make-test-ca"), str(directory)]
    if san:
        args.append(san)
    subprocess.run(args, check=True)
    return pathlib.Path(directory)


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return json.dumps(str(value))  # a JSON string is a valid TOML basic string


def render_config(config):
    """TOML text for a dict of top-level keys and tables (dicts); None values are left out."""
    lines = [f"{k} = {toml_value(v)}" for k, v in config.items() if v is not None and not isinstance(v, dict)]
    for name, table in config.items():
        if isinstance(table, dict):
            lines.append(f"\n[{name}]")
            lines += [f"{k} = {toml_value(v)}" for k, v in table.items() if v is not None]
    return "\n".join(lines) + "\n"


def merge(base, overrides):
    out = dict(base)
    for key, value in (overrides or {}).items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merge(out[key], value)
        else:
            out[key] = value
    return out


class _Lines:
    """Collects the lines of a pipe in a thread; waits on them with a timeout."""

    def __init__(self, pipe, parse=None):
        self.items = []
        self._cond = threading.Condition()
        self._parse = parse or (lambda line: line)
        self.closed = False
        self._thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self._thread.start()

    def _run(self, pipe):
        try:
            for raw in pipe:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                item = self._parse(line)
                with self._cond:
                    self.items.append(item)
                    self._cond.notify_all()
        except (ValueError, OSError):
            pass  # the pipe was closed under the reader by stop(): that is its end too
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def wait(self, pred, after=0, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        index = after
        with self._cond:
            while True:
                while index < len(self.items):
                    if pred(self.items[index]):
                        return self.items[index]
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self._cond.wait(left)

    def snapshot(self):
        with self._cond:
            return list(self.items)


def _parse_event(line):
    try:
        return json.loads(line)
    except ValueError:
        return {"event": "text", "text": line}


class Session:
    def __init__(self, test=None, *, config=None, standin_args=(), auth="check", debug=True, node_env=None,
                 separate_stderr=False, node_prefix=()):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="cairnvault-e2e-"))
        self.ca_dir = make_ca(self.root / "ca")
        self.backup_dir = self.root / "backups"
        self.modules_dir = self.root / "modules"
        self.secrets_dir = self.root / "secrets"
        self.log_dir = self.root / "logs"
        self.database_path = self.root / "queue.sqlite3"
        self.state_dir = self.root / "state"
        self.config_path = self.root / "storage_config.toml"
        for d in (self.backup_dir, self.modules_dir, self.secrets_dir):
            d.mkdir()
        self.username = "node-7"
        self.password = "pw-Secret-5f3e9a"
        self.config_overrides = config
        self.standin_args = list(standin_args)
        self.auth = auth
        self.debug = debug
        self.node_env = node_env
        self.separate_stderr = separate_stderr
        self.node_prefix = list(node_prefix)
        self.server = None
        self.node = None
        self.port = None
        self._server_events = None
        self._node_lines = None
        self._node_errors = None
        self._stopped = False
        self._on_stop = []
        if test is not None:
            test.addCleanup(self.stop)

    # --- starting

    def config(self):
        base = {
            "backup_dir": str(self.backup_dir),
            "database_path": str(self.database_path),
            "state_dir": str(self.state_dir),
            "rsync": {"modules_dir": str(self.modules_dir), "secrets_dir": str(self.secrets_dir), "rsync_port": 873},
            "connection": {
                "hostname": "127.0.0.1",
                "port": self.port or 1,
                "username": self.username,
                "password": self.password,
                "ca_file": str(self.ca_dir / "ca.pem"),
            },
        }
        return merge(base, self.config_overrides)

    def write_config(self):
        self.config_path.write_text(render_config(self.config()))

    def start_server(self, cert_dir=None):
        cert_dir = pathlib.Path(cert_dir or self.ca_dir)
        args = [STANDIN, "--cert", str(cert_dir / "server.pem"), "--key", str(cert_dir / "server.key"), "--json",
                "--script", "-", "--auth", self.auth, "--user", self.username, "--password", self.password]
        self.server = subprocess.Popen(args + self.standin_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        _live.add(self.server)
        first = self.server.stdout.readline().decode()
        match = re.match(r"listening on .*:(\d+)$", first.strip())
        if not match:
            raise AssertionError(f"the stand-in server did not start: {first!r}")
        self.port = int(match.group(1))
        self._server_events = _Lines(self.server.stdout, _parse_event)

    def start_node(self, extra_args=()):
        args = self.node_prefix + [BIN, "-c", str(self.config_path), "-l", str(self.log_dir)]
        args += ["-d"] if self.debug else []
        env = dict(os.environ, **self.node_env) if self.node_env else None
        stderr = subprocess.PIPE if self.separate_stderr else subprocess.STDOUT
        self.node = subprocess.Popen(args + list(extra_args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=stderr, cwd=self.root, env=env)
        _live.add(self.node)
        self._node_lines = _Lines(self.node.stdout)
        if self.separate_stderr:
            self._node_errors = _Lines(self.node.stderr)

    def fake_program(self, name, script):
        fake_bin = self.root / "fake-bin"
        fake_bin.mkdir(exist_ok=True)
        program = fake_bin / name
        program.write_text(script)
        program.chmod(0o755)
        self.node_env = {**(self.node_env or {}), "PATH": f"{fake_bin}:{os.environ['PATH']}"}
        return program

    def start(self, wait_login=True):
        self.start_server()
        self.write_config()
        self.start_node()
        return self.wait_login() if wait_login else None

    # --- talking to the stand-in server

    def send(self, line):
        self.server.stdin.write((line + "\n").encode())
        self.server.stdin.flush()

    @property
    def events(self):
        return self._server_events.snapshot() if self._server_events else []

    def mark(self):
        return len(self.events)

    def packets(self, variant=None, id=ANY, conn=None):
        return [e for e in self.events if _is_packet(e, variant, id, conn)]

    def wait_event(self, pred, after=0, timeout=TIMEOUT, what="event"):
        event = self._server_events.wait(pred, after, timeout)
        if event is None:
            raise AssertionError(f"no {what} within {timeout} s\n{self.describe()}")
        return event

    def wait_packet(self, variant=None, id=ANY, conn=None, after=0, timeout=TIMEOUT):
        return self.wait_event(lambda e: _is_packet(e, variant, id, conn), after, timeout,
                               f"packet variant={variant} id={'any' if id is ANY else id!r} conn={conn}")

    def wait_login(self, conn=None, after=0, timeout=TIMEOUT):
        return self.wait_packet("AuthV2", conn=conn, after=after, timeout=timeout)

    def request(self, line, timeout=TIMEOUT):
        match = re.search(r'(?:^|\s)id=("(?:[^"\\]|\\.)*"|\S*)', line)
        if not match:
            raise ValueError("request() needs a line with id=...")
        request_id = match.group(1)
        if request_id.startswith('"'):
            request_id = json.loads(request_id)
        after = self.mark()
        self.send(line)
        return self.wait_packet(id=request_id, after=after, timeout=timeout)

    # --- the daemon's output

    def log_lines(self):
        return self._node_lines.snapshot() if self._node_lines else []

    def wait_log(self, text, after=0, timeout=TIMEOUT):
        return self._wait_line(self._node_lines, "line", text, after, timeout)

    def wait_log_matching(self, pattern, after=0, timeout=TIMEOUT):
        """The first daemon output line at index >= after that the regular expression `pattern` matches."""
        line = self._node_lines.wait(lambda l: re.search(pattern, l), after, timeout)
        if line is None:
            raise AssertionError(f"no daemon line matching {pattern!r} within {timeout} s\n{self.describe()}")
        return line

    def stderr_lines(self):
        return self._node_errors.snapshot() if self._node_errors else []

    def wait_stderr(self, text, after=0, timeout=TIMEOUT):
        return self._wait_line(self._node_errors, "stderr line", text, after, timeout)

    def _wait_line(self, lines, what, text, after, timeout):
        line = lines.wait(lambda l: text in l, after, timeout)
        if line is None:
            raise AssertionError(f"no daemon {what} with {text!r} within {timeout} s\n{self.describe()}")
        return line

    def log_file_text(self):
        if not self.log_dir.is_dir():
            return ""
        return "".join(p.read_text(errors="replace") for p in sorted(self.log_dir.iterdir()) if p.is_file())

    def node_exit_code(self, timeout=TIMEOUT):
        try:
            return self.node.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the daemon still runs after {timeout} s\n{self.describe()}") from None

    def restart_node(self, node_env=ANY):
        self.node.kill()
        self.node.wait()
        if node_env is not ANY:
            self.node_env = node_env
        after = self.mark()
        self.start_node()
        self.wait_login(after=after)

    def describe(self):
        node = "\n".join(self.log_lines()[-25:])
        server = "\n".join(json.dumps(e) for e in self.events[-15:])
        text = f"--- daemon output (last lines)\n{node}\n--- stand-in events (last)\n{server}"
        if self._node_errors:
            text += "\n--- daemon stderr (last lines)\n" + "\n".join(self.stderr_lines()[-15:])
        return text

    # --- stopping

    def on_stop(self, clean_up):
        self._on_stop.append(clean_up)

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        for proc in (self.node, self.server):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in (self.node, self.server):
            if proc is None:
                continue
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            _live.discard(proc)
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                if pipe:
                    pipe.close()
        leaked = [l for l in self.log_lines() + self.stderr_lines() if self.password in l]
        leaked += [l for l in self.log_file_text().splitlines() if self.password in l]
        leaked += [json.dumps(e) for e in self.events if self.password in json.dumps(e)]
        try:
            for clean_up in reversed(self._on_stop):
                clean_up()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
        if leaked:
            raise AssertionError(f"the password is in the daemon's log: {leaked[:3]}")


def _is_packet(event, variant, id, conn):
    return (event.get("event") == "packet" and (variant is None or event.get("variant") == variant)
            and (id is ANY or event.get("id") == id) and (conn is None or event.get("conn") == conn))
