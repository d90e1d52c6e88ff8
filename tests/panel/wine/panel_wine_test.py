#!/usr/bin/env python3
"""Tests of the Windows control panel under wine + Xvfb.

    panel_wine_test.py --run-dir DIR --tools DIR --artifacts DIR GROUP

GROUP is `setup` or `cleanup` (the CTest fixture around the others), or one
of the test groups below.
"""
import argparse
import re
import subprocess
import sys
import time
from pathlib import Path

from panel_harness import (ID_COPY_LINK, ID_FAKETLS, ID_LOGIN, ID_PASSWORD, ID_PORT, ID_PROTOCOL, ID_SECRET,
                           ID_START, ID_STOP, ID_WORKER, HarnessError, PanelSession, RunDir, stored_protected,
                           wait_for)

CAPTION = "Zelpor TG Proxy"
STOPPED = "Остановлен"
CHECKING = "Проверка локального MTProto/SOCKS5 сервера…"
START_FAILED = "Не удалось запустить сервер — проверьте порт и журнал."
LINK_COPIED = "Ссылка Telegram скопирована в буфер обмена"
HINT_MTPROTO = "MTProto — подключение Telegram через tg://proxy. Secret создаётся автоматически."
HINT_SOCKS5 = "SOCKS5 — локальный прокси для Telegram и приложений. Укажите логин и пароль при необходимости."
WARN_PORT = "Укажите порт от 1 до 65535."
WARN_SECRET = "MTProto Secret должен содержать 32 hex-символа после dd/ee."
WARN_WORKER = "Worker укажите только как домен, без https:// и пути."
WARN_CREDENTIALS = "Для SOCKS5 задайте и логин, и пароль — или очистите оба поля."
WARN_LINK_SECRET = "Сначала задайте корректный MTProto Secret."
ERROR_ENGINE_MISSING = "Не найден zelpor-proxy-host.exe рядом с приложением."
ERROR_ENGINE_NOT_STARTED = "Не удалось запустить Tavrix-движок."
ERROR_ENGINE_EXITED = "Tavrix-движок завершился сразу после запуска. Возможно, порт уже занят."

HEX32 = "0123456789abcdef0123456789abcdef"
SECRET_RE = re.compile(r"^dd[0-9a-f]{32}$")

WS_DISABLED, WS_TABSTOP, WS_THICKFRAME, WS_MAXIMIZEBOX = 0x08000000, 0x00010000, 0x00040000, 0x00010000
WS_CAPTION, WS_SYSMENU, WS_MINIMIZEBOX = 0x00C00000, 0x00080000, 0x00020000
WS_EX_CLIENTEDGE, ES_AUTOHSCROLL, ES_PASSWORD = 0x200, 0x80, 0x20
CBS_DROPDOWNLIST, BS_TYPEMASK, BS_PUSHBUTTON, BS_DEFPUSHBUTTON, BS_AUTOCHECKBOX = 3, 0xF, 0, 1, 3

# (class, id, text, x, y, width, height); None where the value is not fixed.
CONTROLS = [
    ("Static", 0, "ZELPOR  /  LOCAL GATEWAY", 36, 28, 360, 23),
    ("Static", 0, "Telegram proxy control center", 36, 52, 560, 42),
    ("Static", 0, "Нативный MTProto и SOCKS5 сервер — только на localhost.", 38, 96, 560, 28),
    ("Static", 0, "ПРОТОКОЛ", 38, 158, 170, 20),
    ("ComboBox", 101, "MTProto · Telegram", 38, 180, 250, None),  # closed height is the system's
    ("Static", 0, "ЛОКАЛЬНЫЙ ПОРТ", 318, 158, 190, 20),
    ("Edit", 102, "1443", 318, 180, 140, 30),
    ("Static", 0, "MTProto SECRET", 38, 240, 240, 20),
    ("Edit", 103, None, 38, 263, 540, 30),
    ("Static", 0, "CLOUDFLARE WORKER (НЕОБЯЗАТЕЛЬНО)", 38, 322, 440, 20),
    ("Edit", 104, "", 38, 345, 540, 30),
    ("Static", 0, "SOCKS5 ЛОГИН", 38, 404, 220, 20),
    ("Edit", 105, "", 38, 427, 250, 30),
    ("Static", 0, "SOCKS5 ПАРОЛЬ", 328, 404, 220, 20),
    ("Edit", 106, "", 328, 427, 250, 30),
    ("Button", 107, "FakeTLS framing (MTProto)", 38, 480, 290, 28),
    ("Button", 108, "Запустить прокси", 38, 540, 260, 44),
    ("Button", 109, "Остановить", 312, 540, 130, 44),
    ("Button", 110, "Скопировать ссылку TG", 456, 540, 190, 44),
    ("Static", 0, STOPPED, 38, 615, 620, 26),
    ("Static", 0, HINT_MTPROTO, 38, 650, 620, 42),
]


def expect(actual, expected, what):
    if actual != expected:
        raise HarnessError(f"{what}: expected {expected!r}, got {actual!r}")


def expect_enabled(s, states, what):
    for control_id, enabled in states.items():
        expect(s.control(control_id)["enabled"], enabled, f"{what}: control {control_id} enabled")


def expect_message(s, text, what, wait_ms=5000):
    box = s.message_box(wait_ms)
    if box is None:
        raise HarnessError(f"{what}: no message box")
    expect(box["caption"], CAPTION, f"{what}: caption")
    expect(box["texts"], [text], f"{what}: message")
    expect(box["icon"], True, f"{what}: icon")
    expect(box["owned_by_panel"], True, f"{what}: owner")
    s.dismiss()


def expect_no_message(s, wait_ms, what):
    box = s.message_box(wait_ms)
    if box is not None:
        raise HarnessError(f"{what}: unexpected message box {box['texts']}")


def expect_status(s, text, flag, what, timeout=5.0):
    wait_for(lambda: s.status() == (text, flag), timeout=timeout, what=f"{what}: status {text!r}/{flag}")


def wait_launches(s, count):
    return wait_for(lambda: len(s.launches()) >= count and s.launches(), what=f"engine launch {count}")


def wait_settings_saved(s):
    """The panel writes settings.ini after it launches the engine and shows
    its status once the file is written: reading it before may meet the file
    in the middle of a rewrite."""
    wait_for(lambda: s.status()[0] != STOPPED, what="settings saved after the start")


def app_windows_dir(run):
    return run.windows_path(run.app)


def cache_windows_dir(s):
    return s.driver.request("appdata") + "\\ZelporTGProxy\\cache"


# ---------------------------------------------------------------- groups

def test_window(run, artifacts):
    """Title, controls, defaults without settings.ini, the protocol switch."""
    with PanelSession(run) as s:
        s.start_panel()
        window = s.driver.request("window")
        expect(window["text"], CAPTION, "title")
        expect((window["width"], window["height"]), (710, 760), "window size")
        style = window["style"]
        expect(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, "style")
        expect(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0, "no sizing border or maximise box")

        controls = s.driver.request("controls")
        expect(len(controls), len(CONTROLS), "number of controls")
        for actual, (cls, cid, text, x, y, w, h) in zip(controls, CONTROLS):
            what = f"control {cid} {text!r}"
            expect((actual["class"], actual["id"]), (cls, cid), what)
            if text is not None:
                expect(actual["text"], text, what + " text")
            expect((actual["x"], actual["y"], actual["width"]), (x, y, w), what + " position")
            if h is not None:
                expect(actual["height"], h, what + " height")
            if cls == "Edit":
                expect(bool(actual["ex_style"] & WS_EX_CLIENTEDGE), True, what + " sunken edge")
                expect(actual["style"] & (ES_AUTOHSCROLL | WS_TABSTOP), ES_AUTOHSCROLL | WS_TABSTOP, what + " style")
                expect(bool(actual["style"] & ES_PASSWORD), cid == ID_PASSWORD, what + " password style")
        by_id = {c["id"]: c for c in controls if c["id"]}
        expect(by_id[ID_PROTOCOL]["style"] & 3, CBS_DROPDOWNLIST, "drop-down list")
        expect(by_id[ID_FAKETLS]["style"] & BS_TYPEMASK, BS_AUTOCHECKBOX, "check box")
        expect(by_id[ID_START]["style"] & BS_TYPEMASK, BS_DEFPUSHBUTTON, "Start is the default button")
        expect(by_id[ID_STOP]["style"] & BS_TYPEMASK, BS_PUSHBUTTON, "Stop button")
        first_secret = by_id[ID_SECRET]["text"]
        if not SECRET_RE.match(first_secret):
            raise HarnessError(f"default secret {first_secret!r}")

        protocol = s.control(ID_PROTOCOL)
        expect(protocol["items"], ["MTProto · Telegram", "SOCKS5 · локальный relay"], "protocol entries")
        expect(protocol["selection"], 0, "MTProto selected")
        expect(s.control(ID_FAKETLS)["checked"], 0, "FakeTLS clear")
        expect_enabled(s, {ID_SECRET: True, ID_FAKETLS: True, ID_WORKER: True, ID_LOGIN: False,
                           ID_PASSWORD: False, ID_START: True, ID_STOP: False, ID_COPY_LINK: True}, "MTProto")
        expect(s.status(), (STOPPED, 0), "status")
        take_screenshot(run, window, artifacts / "panel-window.png")

        s.set_text(ID_PORT, "5555")
        s.select(1)
        expect(s.text(ID_PORT), "10808", "SOCKS5 port")
        expect_enabled(s, {ID_SECRET: False, ID_FAKETLS: False, ID_WORKER: True, ID_LOGIN: True,
                           ID_PASSWORD: True}, "SOCKS5")
        expect(s.hint(), HINT_SOCKS5, "SOCKS5 hint")
        s.set_text(ID_PORT, "7777")
        s.select(0)
        expect(s.text(ID_PORT), "1443", "MTProto port")
        expect_enabled(s, {ID_SECRET: True, ID_FAKETLS: True, ID_LOGIN: False, ID_PASSWORD: False}, "MTProto again")
        expect(s.hint(), HINT_MTPROTO, "MTProto hint")

        s.close_panel()
        expect(s.settings_file.exists(), False, "nothing saved without a start")
        s.start_panel()
        second_secret = s.text(ID_SECRET)
        if not SECRET_RE.match(second_secret) or second_secret == first_secret:
            raise HarnessError(f"a new default secret at every start: {first_secret} then {second_secret}")
        s.close_panel()


def take_screenshot(run, window, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    left, top = max(window["left"], 0), max(window["top"], 0)
    subprocess.run(["import", "-window", "root", "-crop", f"{window['width']}x{window['height']}+{left}+{top}",
                    "+repage", str(path)],
                   env=run.env(), check=True, timeout=60)
    colours = subprocess.run(["identify", "-format", "%k", str(path)], capture_output=True, text=True,
                             check=True).stdout
    if int(colours) < 8:
        raise HarnessError(f"screenshot looks blank ({colours} colours)")


def test_validation(run, artifacts):
    """Each refusal of Start and of the copy button, in the order Start checks."""
    good = "dd" + HEX32
    mtproto_cases = [
        # (port, secret, worker, expected message)
        ("", good, "", WARN_PORT),
        ("0", good, "", WARN_PORT),
        ("70000", good, "", WARN_PORT),
        ("abc", good, "", WARN_PORT),
        ("0", "x", "https://w.example", WARN_PORT),            # port before secret and worker
        ("80x", "dd1234", "", WARN_SECRET),
        ("1443", "dd" + HEX32[:30], "", WARN_SECRET),          # 32 digits that begin with dd
        ("1443", "ab" + HEX32, "", WARN_SECRET),               # 34 digits without prefix
        ("1443", "", "https://w.example", WARN_SECRET),        # secret before worker
        ("1443", good, "https://w.example", WARN_WORKER),
        ("1443", good, "w.example/path", WARN_WORKER),
        ("1443", "DD-" + HEX32.upper(), "w.example", ERROR_ENGINE_MISSING),  # all good: the engine file
    ]
    with PanelSession(run) as s:
        s.start_panel(run.bare)
        for port, secret, worker, message in mtproto_cases:
            s.set_text(ID_PORT, port)
            s.set_text(ID_SECRET, secret)
            s.set_text(ID_WORKER, worker)
            s.click(ID_START)
            expect_message(s, message, f"MTProto port={port!r} secret={secret!r} worker={worker!r}")
        s.select(1)
        s.set_text(ID_WORKER, "")
        s.set_text(ID_SECRET, "x")
        s.set_text(ID_LOGIN, "user")
        s.click(ID_START)
        expect_message(s, ERROR_ENGINE_MISSING, "SOCKS5: the engine file before the credentials")

        s.select(0)
        s.set_clipboard("sentinel")
        s.click(ID_COPY_LINK)
        expect_message(s, WARN_LINK_SECRET, "copy with a bad secret")
        expect(s.clipboard(), "sentinel", "clipboard untouched")
        expect(s.status(), (STOPPED, 0), "status after refusals")
        expect_enabled(s, {ID_START: True, ID_STOP: False}, "buttons after refusals")
        s.close_panel()

        s.start_panel(run.app)
        s.select(1)
        for login, password in (("user", ""), ("   ", "secret"), ("", "secret")):
            s.set_text(ID_LOGIN, login)
            s.set_text(ID_PASSWORD, password)
            s.click(ID_START)
            expect_message(s, WARN_CREDENTIALS, f"SOCKS5 login={login!r} password={password!r}")
        expect((s.settings_dir / "cache").is_dir(), True, "cache folder made before the credentials check")
        expect(s.settings_file.exists(), False, "nothing saved on a refusal")
        expect(s.launches(), [], "no engine started on a refusal")
        s.close_panel()

        # An engine file that cannot be started: nothing saved, Start stays.
        s.start_panel(run.broken)
        s.click(ID_START)
        expect_message(s, ERROR_ENGINE_NOT_STARTED, "engine file that is no program")
        expect(s.settings_file.exists(), False, "nothing saved on a failed start")
        expect(s.status(), (STOPPED, 0), "status after a failed start")
        expect_enabled(s, {ID_START: True, ID_STOP: False}, "buttons after a failed start")
        s.close_panel()


def test_launch(run, artifacts):
    """Start, the 700 ms check, Stop, settings.ini, an engine that exits at once."""
    app = app_windows_dir(run)
    exe = app + "\\zelpor-proxy-host.exe"
    with PanelSession(run) as s:
        cache = cache_windows_dir(s)
        s.start_panel()
        # MTProto with FakeTLS and a Worker.
        raw_secret = "DD-" + "-".join(HEX32.upper()[i:i + 8] for i in range(0, 32, 8))
        s.set_text(ID_PORT, " 1443 ")
        s.set_text(ID_SECRET, raw_secret)
        s.set_text(ID_WORKER, "  my-worker.example ")
        s.check(ID_FAKETLS, True)
        s.click(ID_START)
        wait_for(lambda: s.control(ID_STOP)["enabled"], what="Stop enabled")
        expect(s.control(ID_START)["enabled"], False, "Start disabled while checking")
        launch = wait_launches(s, 1)[0]
        expect(launch["command_line"],
               f'"{exe}" start --mode mtproto --bind 127.0.0.1 --port "1443" --cache-dir "{cache}" '
               f'--secret dd{HEX32} --tls --worker "my-worker.example"', "MTProto command line")
        expect(launch["cwd"].rstrip("\\"), app, "engine working directory")
        expect(launch["startup_flags"] & 1, 1, "STARTF_USESHOWWINDOW")
        expect(launch["show_window"], 0, "hidden")
        expect_status(s, "MTProto активен на 127.0.0.1:1443", 1, "after the check")
        expect_enabled(s, {ID_START: False, ID_STOP: True}, "running")
        # Private-profile values are read back without surrounding blanks.
        values = {k: v.strip() for k, v in s.settings_values().items()}
        expect(values, {"mode": "mtproto", "port": "1443", "secret": raw_secret,
                        "worker": "my-worker.example", "user": "", "pass": "", "tls": "1"}, "settings.ini")

        s.driver.request("command", ID_START)  # Start while the engine runs: nothing
        expect_no_message(s, 800, "Start while running")
        expect(len(s.launches()), 1, "no second engine")
        s.click(ID_STOP)
        expect_status(s, STOPPED, 0, "after Stop")
        expect_enabled(s, {ID_START: True, ID_STOP: False}, "stopped")
        expect(s.alive(launch["pid"], 3000), False, "engine terminated by Stop")

        # SOCKS5 with non-Latin values and a password that needs quoting.
        password = ' pa"ss\\ '
        s.select(1)
        s.set_text(ID_PORT, "2080")
        s.set_text(ID_LOGIN, "  Пользователь ")
        s.set_text(ID_PASSWORD, password)
        s.set_text(ID_WORKER, "воркер.example")
        s.click(ID_START)
        launch = wait_launches(s, 2)[1]
        expect(launch["argv"][1:], ["start", "--mode", "socks5", "--bind", "127.0.0.1", "--port", "2080",
                                    "--cache-dir", cache, "--username", "Пользователь", "--password", password,
                                    "--worker", "воркер.example"], "SOCKS5 arguments")
        expect(launch["command_line"],
               f'"{exe}" start --mode socks5 --bind 127.0.0.1 --port "2080" --cache-dir "{cache}" '
               f'--username "Пользователь" --password " pa\\"ss\\ " --worker "воркер.example"',
               "SOCKS5 command line")
        expect_status(s, "SOCKS5 активен на 127.0.0.1:2080", 1, "SOCKS5 running")
        values = {k: v.strip() for k, v in s.settings_values().items()}
        expect((values["mode"], values["port"], values["user"], values["worker"], values["tls"]),
               ("socks5", "2080", "Пользователь", "воркер.example", "1"), "SOCKS5 settings.ini")
        if not stored_protected(values["pass"], password):
            raise HarnessError(f"password not stored protected: {values['pass']!r}")
        s.close_panel()
        expect(s.alive(launch["pid"], 3000), False, "engine terminated when the window closes")

        # The saved settings come back, the password through the data protection.
        s.start_panel()
        expect(s.control(ID_PROTOCOL)["selection"], 1, "SOCKS5 restored")
        expect((s.text(ID_PORT), s.text(ID_LOGIN), s.text(ID_WORKER)),
               ("2080", "Пользователь", "воркер.example"), "fields restored")
        s.click(ID_START)
        launch = wait_launches(s, 3)[2]
        expect(launch["argv"][launch["argv"].index("--password") + 1], password, "password restored")
        expect_status(s, "SOCKS5 активен на 127.0.0.1:2080", 1, "restored engine running")
        s.click(ID_STOP)
        expect(s.alive(launch["pid"], 3000), False, "engine terminated")

        # Stop within the first 700 ms: the check never runs.
        expect(s.driver.request("engines"), [], "no engine before the start")
        s.click(ID_START)
        wait_for(lambda: s.control(ID_STOP)["enabled"], what="Stop enabled")
        s.click(ID_STOP)
        expect_status(s, STOPPED, 0, "stopped before the check")
        expect_no_message(s, 1200, "stop before the check")
        expect(s.status(), (STOPPED, 0), "status after the check time")
        expect_enabled(s, {ID_START: True, ID_STOP: False}, "stopped early")
        wait_for(lambda: s.driver.request("engines") == [], timeout=3, what="engine terminated early")

        # An engine that exits at once. The panel's window thread is held
        # still from the click until the stand-in has ended, so the check
        # finds it ended however long wine takes to start it.
        s.engine_behaviour("exit")
        before = len(s.launches())
        s.driver.request("click_held", ID_START)
        try:
            launch = wait_for(lambda: len(s.launches()) > before and s.launches()[before], timeout=120,
                              what="the exiting stand-in's launch")
            expect(launch["exits"], True, "the stand-in exits at once")
            expect(s.alive(launch["pid"], 30000), False, "the stand-in ended")
        finally:
            s.driver.request("release")
        expect_message(s, ERROR_ENGINE_EXITED, "early exit", wait_ms=30000)
        expect(s.status(), (START_FAILED, 0), "early-exit status")
        expect_enabled(s, {ID_START: True, ID_STOP: False}, "after an early exit")
        s.close_panel()


def test_settings(run, artifacts):
    """Values read from settings.ini: mapping, long values, a password in clear, an ANSI file."""
    with PanelSession(run) as s:
        long_worker = "w" * 3000
        s.write_settings({"mode": "SOCKS5", "port": "2080", "tls": "01", "user": "Юля", "pass": "plain pass",
                          "worker": long_worker})
        s.start_panel()
        expect(s.control(ID_PROTOCOL)["selection"], 0, "capitalised socks5 is MTProto")
        expect(s.text(ID_PORT), "2080", "saved port kept")
        expect(s.control(ID_FAKETLS)["checked"], 0, "tls 01 leaves the box clear")
        expect(len(s.text(ID_WORKER)), 3000, "a long value is read whole")
        expect(s.text(ID_LOGIN), "Юля", "Cyrillic login")
        if not SECRET_RE.match(s.text(ID_SECRET)):
            raise HarnessError("default secret when none is saved")
        s.select(1)
        s.set_text(ID_PORT, "2081")
        s.click(ID_START)
        launch = wait_launches(s, 1)[0]
        argv = launch["argv"]
        expect((argv[argv.index("--username") + 1], argv[argv.index("--password") + 1],
                argv[argv.index("--worker") + 1]), ("Юля", "plain pass", long_worker), "values reach the engine")
        wait_settings_saved(s)
        values = s.settings_values()
        if not stored_protected(values["pass"], "plain pass"):
            raise HarnessError(f"clear-text password saved protected after a start: {values['pass']!r}")
        expect(values["worker"], long_worker, "long value saved")
        s.close_panel()

        s.write_settings({"mode": "socks5", "port": "2080", "tls": "true"})
        s.start_panel()
        expect(s.control(ID_PROTOCOL)["selection"], 1, "socks5")
        expect(s.text(ID_PORT), "2080", "saved SOCKS5 port, not the default")
        expect(s.control(ID_FAKETLS)["checked"], 0, "tls true leaves the box clear")
        expect_enabled(s, {ID_SECRET: False, ID_FAKETLS: False, ID_LOGIN: True, ID_PASSWORD: True}, "SOCKS5 fields")
        expect(s.hint(), HINT_SOCKS5, "SOCKS5 hint")
        s.close_panel()

        # A settings.ini an earlier panel wrote in the ANSI code page, with a
        # section of its own: converted once before the first write, every
        # line kept, so non-Latin values are saved whole.
        s.settings_file.write_bytes(b"; kept\r\n[proxy]\r\nmode=socks5\r\nport=2081\r\nworker=old.example\r\n"
                                    b"[other]\r\nnote=stays\r\n")
        s.start_panel()
        expect(s.text(ID_WORKER), "old.example", "ANSI settings read")
        s.set_text(ID_LOGIN, "Юля")
        s.set_text(ID_PASSWORD, "pw")
        s.click(ID_START)
        wait_launches(s, 2)
        wait_settings_saved(s)
        values = s.settings_values()
        expect((values["mode"], values["port"], values["worker"], values["user"]),
               ("socks5", "2081", "old.example", "Юля"), "converted settings.ini")
        text = s.settings_raw()[2:].decode("utf-16-le")
        for line in ("; kept", "[other]", "note=stays"):
            if line not in text.splitlines():
                raise HarnessError(f"{line!r} lost in the conversion: {text!r}")
        s.close_panel()


def test_link(run, artifacts):
    """The tg:// links on the clipboard."""
    with PanelSession(run) as s:
        s.start_panel()
        cases = [
            # (protocol, port, secret, login, password, link)
            (0, " 1443 ", "EE" + HEX32.upper(), "", "",
             f"tg://proxy?server=127.0.0.1&port=1443&secret=dd{HEX32}"),
            (1, "10808", "", "", "", "tg://socks?server=127.0.0.1&port=10808&user=&pass="),
            (1, "10808", "", " us er& ", " p@ss=ü ",
             "tg://socks?server=127.0.0.1&port=10808&user=us%20er%26&pass=%20p%40ss%3D%C3%BC%20"),
            (1, "2080", "", "Юля", "x", "tg://socks?server=127.0.0.1&port=2080&user=%D0%AE%D0%BB%D1%8F&pass=x"),
        ]
        for protocol, port, secret, login, password, link in cases:
            s.select(protocol)
            s.set_text(ID_PORT, port)
            s.set_text(ID_SECRET, secret)
            s.set_text(ID_LOGIN, login)
            s.set_text(ID_PASSWORD, password)
            s.set_clipboard("sentinel")
            s.click(ID_COPY_LINK)
            expect_status(s, LINK_COPIED, 1, f"copy {link}")
            expect(s.clipboard(), link, "clipboard")
        # The same text reaches the X clipboard.
        x_text = wait_for(lambda: x_clipboard(run) == link and link, timeout=5, what="X clipboard")
        expect(x_text, link, "X clipboard")
        s.close_panel()


def x_clipboard(run):
    result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=run.env(), capture_output=True,
                            timeout=10)
    return result.stdout.decode("utf-8", "replace")


GROUPS = {
    "window": test_window,
    "validation": test_validation,
    "launch": test_launch,
    "settings": test_settings,
    "link": test_link,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--tools", help="folder with ZelporTGProxy.exe and test-tools/")
    parser.add_argument("--artifacts", default=".")
    parser.add_argument("group", choices=["setup", "cleanup", *GROUPS])
    args = parser.parse_args()
    run = RunDir(args.run_dir)
    if args.group == "setup":
        tools = Path(args.tools)
        run.setup(tools / "ZelporTGProxy.exe", tools / "test-tools" / "zelpor-proxy-host.exe",
                  tools / "test-tools" / "panel_driver.exe")
        return 0
    if args.group == "cleanup":
        run.cleanup()
        return 0
    started = time.monotonic()
    GROUPS[args.group](run, Path(args.artifacts))
    print(f"panel {args.group}: ok ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
