"""Runs the Windows control panel under wine in Xvfb and works it from
outside through the Windows-side driver (tests/panel/win/panel_driver.cpp).

One run directory per test run holds the wine prefix, the X server's state
and the copies of the programs; `setup` makes it, `cleanup` removes it.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"


class HarnessError(AssertionError):
    pass


def wait_for(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out waiting for {what}")
        time.sleep(interval)


class RunDir:
    """The per-run folder: wine prefix, X display, program copies."""

    def __init__(self, root, tools_dir=None):
        self.root = Path(root)
        self.prefix = self.root / "prefix"
        self.app = self.root / "app"            # the panel with the stand-in engine beside it
        self.bare = self.root / "app-bare"      # the panel alone
        self.broken = self.root / "app-broken"  # the panel beside an engine file that is no program
        self.driver = self.root / "panel_driver.exe"
        self.state_file = self.root / "state.json"
        self.tools_dir = Path(tools_dir) if tools_dir else None

    def state(self):
        return json.loads(self.state_file.read_text())

    def env(self):
        env = dict(os.environ)
        env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "DISPLAY": ":" + str(self.state()["display"]),
        })
        return env

    def setup(self, panel_exe, standin_exe, driver_exe):
        if self.root.exists():
            self.cleanup()
        self.root.mkdir(parents=True)
        display, xvfb_pid = self._start_xvfb()
        self.state_file.write_text(json.dumps({"display": display, "xvfb_pid": xvfb_pid}))
        subprocess.run([WINE, "wineboot", "--init"], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        # Without a window manager in Xvfb, managed windows make wine wait for
        # window-manager answers that never come; let wine place windows itself.
        subprocess.run([WINE, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N", "/f"],
                       env=self.env(), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        subprocess.run([WINESERVER, "-w"], env=self.env(), check=True, timeout=300)
        for folder in (self.app, self.bare, self.broken):
            folder.mkdir()
            shutil.copy2(panel_exe, folder / "ZelporTGProxy.exe")
        (self.broken / "zelpor-proxy-host.exe").write_bytes(b"not a program\n")
        shutil.copy2(standin_exe, self.app / "zelpor-proxy-host.exe")
        shutil.copy2(driver_exe, self.driver)

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        log = open(self.root / "xvfb.log", "wb")
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x800x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=log, stderr=log, start_new_session=True)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            display = pipe.readline().strip()
        if not display:
            raise HarnessError("Xvfb did not start")
        return int(display), xvfb.pid

    def cleanup(self):
        if self.state_file.exists():
            state = self.state()
            if self.prefix.exists():
                subprocess.run([WINESERVER, "-k"], env=self.env(), stderr=subprocess.DEVNULL, timeout=60)
            try:
                os.kill(state["xvfb_pid"], signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def end_wine_processes(self):
        subprocess.run([WINESERVER, "-k"], env=self.env(), stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=self.env(), stderr=subprocess.DEVNULL, timeout=60)

    def windows_path(self, path):
        """The Windows name wine gives a Linux path (drive Z: is /)."""
        return "Z:" + str(Path(path)).replace("/", "\\")

    def linux_path(self, windows_path):
        drive, rest = windows_path[0].lower(), windows_path[2:].replace("\\", "/").lstrip("/")
        if drive == "z":
            return Path("/") / rest
        return self.prefix / f"drive_{drive}" / rest


class Driver:
    """The Windows-side driver: one request line in, one JSON line out."""

    def __init__(self, run):
        self.process = subprocess.Popen([WINE, str(run.driver)], env=run.env(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def request(self, *fields, timeout=30):
        line = "\x1f".join(str(f) for f in fields) + "\n"
        self.process.stdin.write(line.encode("utf-8"))
        self.process.stdin.flush()
        reply = self.process.stdout.readline()
        if not reply:
            raise HarnessError(f"driver ended during {fields[0]}")
        answer = json.loads(reply.decode("utf-8"))
        if not answer["ok"]:
            raise HarnessError(f"{fields[0]}: {answer['error']}")
        return answer["value"]

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()


# Control identifiers of the panel window.
ID_PROTOCOL, ID_PORT, ID_SECRET, ID_WORKER, ID_LOGIN, ID_PASSWORD = 101, 102, 103, 104, 105, 106
ID_FAKETLS, ID_START, ID_STOP, ID_COPY_LINK = 107, 108, 109, 110


class PanelSession:
    """A clean slate in the shared prefix, the driver, and panels started on demand."""

    def __init__(self, run):
        self.run = run
        self.driver = None
        self.panel_process = None

    def __enter__(self):
        self.run.end_wine_processes()
        self.appdata = None
        for folder in (self.run.app, self.run.bare):
            for name in ("engine-launches.txt", "standin-behaviour.txt"):
                (folder / name).unlink(missing_ok=True)
        self.driver = Driver(self.run)
        self.appdata = self.run.linux_path(self.driver.request("appdata"))
        shutil.rmtree(self.settings_dir, ignore_errors=True)
        return self

    def __exit__(self, *exc):
        self.driver.close()
        self.run.end_wine_processes()
        return False

    @property
    def settings_dir(self):
        return self.appdata / "ZelporTGProxy"

    @property
    def settings_file(self):
        return self.settings_dir / "settings.ini"

    # The panel.
    def start_panel(self, folder=None):
        folder = folder or self.run.app
        self.panel_process = subprocess.Popen([WINE, str(folder / "ZelporTGProxy.exe")], env=self.run.env(),
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.driver.request("wait_window", 20000)

    def close_panel(self):
        self.driver.request("close", 10000)
        self.panel_process.wait(timeout=20)

    def control(self, control_id):
        return self.driver.request("control", control_id)

    def text(self, control_id):
        return self.control(control_id)["text"]

    def set_text(self, control_id, value):
        return self.driver.request("set_text", control_id, value)

    def select(self, index):
        return self.driver.request("select", index)

    def check(self, control_id, ticked):
        return self.driver.request("check", control_id, 1 if ticked else 0)

    def click(self, control_id):
        return self.driver.request("click", control_id)

    def status(self):
        """The status line: (text, success flag)."""
        statics = [c for c in self.driver.request("controls") if c["class"] == "Static"]
        line = next(c for c in statics if (c["x"], c["y"]) == (38, 615))
        return line["text"], line["user_data"]

    def hint(self):
        statics = [c for c in self.driver.request("controls") if c["class"] == "Static"]
        return next(c for c in statics if (c["x"], c["y"]) == (38, 650))["text"]

    def message_box(self, timeout_ms=5000):
        return self.driver.request("message_box", timeout_ms)

    def dismiss(self):
        return self.driver.request("dismiss")

    def clipboard(self):
        return self.driver.request("clipboard")

    def set_clipboard(self, text):
        return self.driver.request("set_clipboard", text)

    def alive(self, pid, wait_ms=0):
        return self.driver.request("alive", pid, wait_ms) == 1

    # The stand-in engine.
    def engine_behaviour(self, behaviour):
        (self.run.app / "standin-behaviour.txt").write_text(behaviour)

    def launches(self, folder=None):
        log = (folder or self.run.app) / "engine-launches.txt"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines() if line]

    # settings.ini as bytes on disk.
    def settings_raw(self):
        return self.settings_file.read_bytes()

    def settings_values(self):
        """settings.ini decoded (UTF-16LE after its BOM) into {key: raw value}."""
        raw = self.settings_raw()
        if not raw.startswith(b"\xff\xfe"):
            raise HarnessError(f"settings.ini lacks the UTF-16LE byte-order mark: {raw[:16]!r}")
        text = raw[2:].decode("utf-16-le")
        values = {}
        section = None
        for line in text.splitlines():
            if line.startswith("["):
                section = line.strip()
            elif "=" in line and section == "[proxy]":
                key, value = line.split("=", 1)
                values[key] = value
        return values

    def write_settings(self, values):
        self.settings_dir.mkdir(parents=True, exist_ok=True)
        text = "[proxy]\r\n" + "".join(f"{k}={v}\r\n" for k, v in values.items())
        self.settings_file.write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))


def is_base64(text):
    try:
        base64.b64decode(text, validate=True)
        return len(text) % 4 == 0 and len(text) > 0
    except ValueError:
        return False


def stored_protected(value, password):
    """True when a saved value is base64 whose bytes hold the password in no
    encoding a Windows program would write it in. The base64 text itself is
    not searched: sealed bytes spell any short word there now and then."""
    if not is_base64(value) or password in value:
        return False
    blob = base64.b64decode(value)
    return all(password.encode(codec) not in blob for codec in ("utf-8", "utf-16-le"))
