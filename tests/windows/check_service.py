#!/usr/bin/python3
"""quelt-gateway.exe as a Windows service under Wine, in a private copy of the test prefix.

The program is copied into a folder whose name has spaces, accented and CJK letters, its configuration into
another such folder; `--install-service --config` registers it (the command line in the registry quoted as it
must be, automatic start, the event log's source), and again over itself with the configuration named relative to
the current folder (updated, the path made absolute); `sc start` runs it under Wine's Service Control Manager
against quelt-sim behind ser2net, as a tcp:// reader, and a Mosquitto on loopback: `sc query` says RUNNING, the
log file under C:\\ProgramData\\quelt\\logs has its start line and address, readers.list and card.read answer over
the WebSocket and the reader's status is online on the broker; `sc stop` stops it cleanly (the log's stop and
stopped lines, the status offline on the broker, exit code 0). A configuration that every user may read is
refused by the service as by `--service --check`, with the reason in the log and the service's exit code 2.
`--uninstall-service` removes it (sc query no longer finds it, nor the registry its event source) and a second
one has nothing to do; `--service` run from a console says it is for the Service Control Manager.
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fleet"))
from run_wine import SKIP, UID, Emulator, Failure, run_wine_output, windows_path  # noqa: E402
from check_gateway import exercise  # noqa: E402
from ser2net import Ser2net  # noqa: E402
from broker import Broker  # noqa: E402
from mqtt_client import Client as MqttClient  # noqa: E402

import websockets  # noqa: E402  python3-websockets

WAIT = 90
PROGRAM_FOLDER = "C:\\Program Files\\quelt gâteway 日本"
CONFIG_FOLDER = "C:\\ProgramData\\quelt\\réglages 設定"
SERVICE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\quelt-gateway"
EVENT_SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\quelt-gateway"


def unix(prefix, path):
    drive, rest = path.split(":", 1)
    return Path(prefix) / f"drive_{drive.lower()}" / rest.strip("\\").replace("\\", "/")


def registry(prefix, key):
    """The key's values as `reg export` writes them (UTF-16, so no letter is lost to the console's code page),
    or None where there is no such key."""
    with tempfile.TemporaryDirectory(prefix="quelt-reg-") as folder:
        exported = os.path.join(folder, "key.reg")
        code, _ = run_wine_output(prefix, "reg", ["export", key, windows_path(exported), "/y"])
        if code != 0 or not os.path.exists(exported):
            return None
        text = Path(exported).read_text(encoding="utf-16")
    text = re.sub(r",\\\r?\n\s*", ",", text)  # a long hex value goes on over lines ending in a backslash
    values = {}
    for name, value in re.findall(r'^"([^"]+)"=(.*)$', text, re.M):
        if value.startswith('"'):
            values[name] = re.sub(r"\\(.)", r"\1", value[1:-1])
        elif value.startswith("hex(2):"):
            data = bytes(int(b, 16) for b in value[7:].split(",") if b.strip())
            values[name] = data.decode("utf-16-le").rstrip("\0")
        else:
            values[name] = value
    return values


def state(prefix):
    """sc query's STATE and WIN32_EXIT_CODE and SERVICE_EXIT_CODE, or None where sc knows no such service."""
    code, text = run_wine_output(prefix, "sc", ["query", "quelt-gateway"])
    found = re.search(r"STATE\s*:\s*(\d+)", text)
    if code != 0 or not found:
        return None
    exits = [int(m) for m in re.findall(r"EXIT_CODE\s*:\s*(\d+)", text)]
    return int(found.group(1)), exits


def wait_for(what, check, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {timeout} s")
        time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prefix", required=True, help="the test prefix, copied")
    parser.add_argument("--sim", required=True)
    parser.add_argument("--gateway", required=True)
    args = parser.parse_args()
    if shutil.which("wine") is None:
        print("SKIP: Wine is not installed")
        return SKIP
    if shutil.which("ser2net") is None and not os.path.exists("/usr/sbin/ser2net"):
        print("FAIL: ser2net is not installed (scripts/setup-debian installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="quelt-wine-service-")
    prefix = os.path.join(work, "prefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    broker = app = None
    try:
        shutil.copytree(args.prefix, prefix, symlinks=True)
        # Wine ends a prefix's services with its last program: the server is kept up until the test ends it.
        subprocess.run(["wineserver", "-p"], env=env, check=True)
        folder = unix(prefix, PROGRAM_FOLDER)
        folder.mkdir(parents=True)
        source = Path(args.gateway).parent
        for item in [Path(args.gateway), *source.glob("*.dll")]:
            shutil.copy(item, folder)
        program = f"{PROGRAM_FOLDER}\\{Path(args.gateway).name}"
        config = f"{CONFIG_FOLDER}\\gateway.json"
        log = unix(prefix, "C:\\ProgramData\\quelt\\logs\\quelt-gateway.log")

        code, text = run_wine_output(prefix, program, ["--service", "--config", config])
        if code != 1 or "is for the Service Control Manager" not in text or "(error 1063)" not in text:
            raise Failure(f"--service from a console: exit {code}, {text!r}")

        code, text = run_wine_output(prefix, program, ["--install-service", "--config", config])
        if code != 0 or "installed the service quelt-gateway" not in text:
            raise Failure(f"--install-service: exit {code}")
        values = registry(prefix, SERVICE_KEY) or {}
        expected = f'"{program}" --service --config "{config}"'
        if values.get("ImagePath") != expected or values.get("Start") != "dword:00000002" or \
                values.get("DisplayName") != "quelt gateway":
            raise Failure(f"the service's registry key: {values}, expected ImagePath {expected!r}, Start 2")
        source_values = registry(prefix, EVENT_SOURCE_KEY) or {}
        if source_values.get("EventMessageFile", "").lower() != program.lower():
            raise Failure(f"the event log's source: {source_values}")
        print(f"installed: ImagePath {expected}, automatic start, the event log's source", flush=True)
        # Again, as an upgrade does, with the configuration named from its own folder: brought up to date, the
        # path made absolute.
        unix(prefix, CONFIG_FOLDER).mkdir(parents=True)
        code, text = run_wine_output(prefix, program, ["--install-service", "--config", "gateway.json"],
                                     cwd=unix(prefix, CONFIG_FOLDER))
        if code != 0 or "updated the service quelt-gateway" not in text or \
                (registry(prefix, SERVICE_KEY) or {}).get("ImagePath") != expected:
            raise Failure(f"--install-service over the installed service, --config relative: exit {code}, "
                          f"{registry(prefix, SERVICE_KEY)}")
        print("installed again: updated, the relative configuration path made absolute", flush=True)

        with Emulator(args.sim, prefix, "COM31", ["--uid", UID, "--baud", "9600"]) as sim, \
                Ser2net(sim.device, [("tcp", 9600)]) as server:
            [name] = server.names
            users = {"gw": "gw-password", "gw/front": "gw-password", "app": "app-password"}
            acl = "user gw\ntopic readwrite site/#\nuser gw/front\ntopic readwrite site/#\n" \
                  "user app\ntopic read site/#\n"
            (Path(work) / "broker").mkdir()
            broker = Broker(Path(work) / "broker", users, acl)
            config_file = unix(prefix, config)
            config_file.write_text(json.dumps({
                "listen": "127.0.0.1:0", "poll_ms": 100,
                "readers": [{"name": "front", "port": name, "baud": 9600, "address": 0}],
                "mqtt": {"url": f"mqtt://gw@127.0.0.1:{broker.port}", "prefix": "site",
                         "password_file": windows_path(broker.password_file("gw"))}}))
            os.chmod(config_file, 0o600)
            app = MqttClient(broker.port, "app", users["app"])
            app.subscribe("site/front/status")

            start = len(log.read_bytes()) if log.exists() else 0  # what this start logs comes after
            code, _ = run_wine_output(prefix, "sc", ["start", "quelt-gateway"])
            if code != 0:
                raise Failure(f"sc start: exit {code}")
            def started_line():
                found = log.exists() and re.search(
                    r"quelt-gateway: info: .*serving 1 reader .* on (http://127\.0\.0\.1:\d+/)",
                    log.read_bytes()[start:].decode())
                if not found and (state(prefix) or (1,))[0] == 1:
                    raise Failure("the service stopped without serving")
                return found
            started = wait_for("the log's start line", started_line)
            url = started.group(1)
            if state(prefix)[0] != 4:
                raise Failure(f"sc query after the start: {state(prefix)}")
            print(f"sc query: RUNNING; the log file says it serves on {url}", flush=True)
            asyncio.run(exercise(url.replace("http", "ws", 1) + "api", name))
            while app.next("site/front/status", timeout=WAIT).json != {"state": "online"}:
                pass

            code, _ = run_wine_output(prefix, "sc", ["stop", "quelt-gateway"])
            if code != 0:
                raise Failure(f"sc stop: exit {code}")
            stopped = wait_for("the service's stop", lambda: (lambda s: s if s and s[0] == 1 else None)(state(prefix)))
            if stopped[1] != [0, 0]:
                raise Failure(f"the service stopped with exit codes {stopped[1]}")
            text = log.read_bytes()[start:].decode()
            stop_at = text.find("stopping on the service's stop")
            if stop_at < 0 or not re.search(r"quelt-gateway: info: stopped$", text[stop_at:], re.M):
                raise Failure(f"the log does not tell a clean stop:\n{text}")
            while app.next("site/front/status", timeout=WAIT).json != {"state": "offline"}:
                pass
            print("sc stop: STOPPED with exit code 0, the log's stop and stopped lines, the status offline",
                  flush=True)

            # A configuration others may read: refused by the service (its exit code and the log say why), as
            # by --check.
            os.chmod(config_file, 0o644)
            code, text = run_wine_output(prefix, program, ["--service", "--check", "--config", config])
            if code != 2 or "too open" not in text:
                raise Failure(f"--service --check of a configuration others may read: exit {code}")
            os.chmod(config_file, 0o600)
            code, text = run_wine_output(prefix, program, ["--service", "--check", "--config", config])
            if code != 0 or "passes its checks" not in text:
                raise Failure(f"--service --check of a private configuration: exit {code}")
            os.chmod(config_file, 0o644)
            before = len(log.read_bytes())
            run_wine_output(prefix, "sc", ["start", "quelt-gateway"])
            refused = wait_for("the refused start's stop",
                               lambda: (lambda s: s if s and s[0] == 1 else None)(state(prefix)))
            added = log.read_bytes()[before:].decode()
            if refused[1] != [1066, 2] or "error: the configuration file:" not in added or "too open" not in added:
                raise Failure(f"a configuration others may read: exit codes {refused[1]}, the log:\n{added}")
            print("a configuration others may read: refused (exit code 2, the reason in the log)", flush=True)

        code, text = run_wine_output(prefix, program, ["--uninstall-service"])
        if code != 0 or "removed the service quelt-gateway" not in text:
            raise Failure(f"--uninstall-service: exit {code}")
        if state(prefix) is not None or registry(prefix, SERVICE_KEY) is not None or \
                registry(prefix, EVENT_SOURCE_KEY) is not None:
            raise Failure("the service or its event source is still there after --uninstall-service")
        code, text = run_wine_output(prefix, program, ["--uninstall-service"])
        if code != 0 or "not installed" not in text:
            raise Failure(f"a second --uninstall-service: exit {code}")
        print("uninstalled: sc query and the registry no longer find it; a second uninstall has nothing to do")
        print("Not run under Wine: the event log's entries (Wine's ReportEventW keeps none) and the data "
              "folders' access list (Wine keeps no access list on a folder)")
        return 0
    except (Failure, subprocess.SubprocessError, OSError, RuntimeError, asyncio.TimeoutError, TimeoutError,
            websockets.WebSocketException) as error:
        print(f"FAIL: {type(error).__name__}: {error}")
        if "log" in locals() and log.exists():
            print(log.read_text())
        return 1
    finally:
        if app:
            app.close()
        if broker:
            broker.stop()
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
