#!/usr/bin/python3
"""Builds the Windows installer with CPack into a scratch folder and runs it under Wine in a private copy of the
test prefix, as an administrator would from a script:

- a silent install without the gateway (/S /NOGATEWAY) installs every file but the gateway's, writes no
  configuration and registers no service, and its uninstall leaves nothing;
- a silent install (/S /ADDTOPATH) into a folder whose name has spaces and non-ASCII letters puts exactly the
  files of the install rules there (and the uninstaller), the Start-menu folder with its links and the entry
  that opens the gateway's page at the default configuration's port, bin on the machine's PATH, so that `quelt`
  runs from any folder, the default configuration in %ProgramData%\\quelt (loopback only, and one the gateway
  accepts), and the gateway's service registered with the installed program and that configuration;
- that installed service at work, as an administrator puts it to work: the installed configuration edited to name
  a reader reached through a tcp:// name (quelt-sim behind ser2net) and made private (Wine keeps no access list on
  a file, so the file's mode stands for the one Windows would inherit), `sc start` runs it, the Start-menu entry's
  URL serves the page, readers.list and card.read answer over the WebSocket there, and `sc stop` stops it with
  exit code 0;
- a second install over it (an upgrade) leaves the configuration under %ProgramData%\\quelt as it was, and bin
  on PATH once;
- a silent uninstall removes the service, every file, the folder, the Start-menu folder and bin from PATH, and
  leaves the configuration;
- with a machine PATH longer than the installer's strings hold, the install neither cuts it short nor waits on
  a message box, and leaves it as it was;
- a quelt-gateway service that runs another installation's gateway is neither taken over by the install nor
  removed by the uninstall.

usage: check_installer.py CPACK CPACK_CONFIG WINE_PREFIX ARCH PROJECT_VERSION QUELT_SIM PAGE
"""
import asyncio
import ipaddress
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from check_zip import LAYOUT
from check_gateway import check_page, exercise
from check_service import state, wait_for
from run_wine import UID, Emulator, Failure, run_wine_output
from ser2net import Ser2net, listening

import websockets  # python3-websockets

ENVIRONMENT_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\quelt-gateway"
PAGE_LINK = "The quelt gateway's page.url"
# Spaces, Latin letters with accents and CJK: each has broken installers that are not Unicode.
FOLDER_NAME = "quelt tëst ünïcödé 測試"
# A user's own configuration, at another port than the default one: an upgrade must keep it as it is.
CONFIG = '{"listen": "127.0.0.1:8765", "readers": [{"name": "door", "port": "COM7"}]}\n'
# Files that must be among the installed whatever the install rules hold (they are what a user comes for): the
# ZIP's, with every guide, and the gateway's default configuration.
MUST_HAVE = LAYOUT | {f"docs/{guide.name}" for guide in (Path(__file__).resolve().parents[2] / "docs").glob("*.md")} \
    | {"share/quelt/gateway.json"}
# The gateway component's own files, which /NOGATEWAY leaves out.
GATEWAY_FILES = {"bin/quelt-gateway.exe", "share/quelt/gateway.json"}


class Wine:
    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        LC_ALL="C.UTF-8")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def run(self, *command, cwd=None):
        """Runs a Windows program and waits for the prefix's every process (an uninstaller goes on in a copy of
        itself); returns the exit code and the output. Output goes to a file: a wineserver started here would
        hold a pipe open."""
        print("$ wine", " ".join(command), flush=True)
        with tempfile.TemporaryFile(mode="w+", errors="replace") as output:
            code = subprocess.run(["wine", *command], env=self.env, cwd=cwd, stdout=output,
                                  stderr=subprocess.STDOUT, timeout=300).returncode
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=300)
            output.seek(0)
            text = output.read()
        if text.strip():
            print(text.rstrip())
        return code, text

    def install(self, setup, *options, folder):
        """The installer with /D= last and unquoted, as NSIS requires (wine would quote an argument with spaces):
        through cmd /c, which passes the line as it is written."""
        return self.run("cmd", "/c", " ".join(["Z:" + str(setup).replace("/", "\\"), *options, f"/D={folder}"]))

    def unix(self, windows_path):
        """C:\\a\\b -> PREFIX/drive_c/a/b"""
        drive, rest = windows_path.split(":", 1)
        return Path(self.prefix) / f"drive_{drive.lower()}" / rest.strip("\\").replace("\\", "/")

    def machine_path(self):
        """The machine's PATH as the registry holds it, read from `reg export` (UTF-16: `reg query` prints in the
        console's code page, which loses letters)."""
        with tempfile.TemporaryDirectory(prefix="quelt-reg-") as folder:
            exported = os.path.join(folder, "environment.reg")
            self.run("reg", "export", ENVIRONMENT_KEY, "Z:" + exported.replace("/", "\\"), "/y")
            text = Path(exported).read_text(encoding="utf-16")
        match = re.search(r'^"PATH"=(?:hex\(2\):((?:[0-9a-f,]|\\\r?\n\s*)*)|"((?:[^"\\]|\\.)*)")', text, re.M | re.I)
        if not match:
            raise Failure(f"no PATH in {ENVIRONMENT_KEY}")
        if match.group(1) is not None:
            data = bytes(int(b, 16) for b in re.sub(r"[\\\s]", "", match.group(1)).split(",") if b)
            return data.decode("utf-16-le").rstrip("\0")
        return re.sub(r"\\(.)", r"\1", match.group(2))

    def registry_values(self, key):
        """The key's values as `reg export` writes them (UTF-16), text and numbers decoded, or None when there is
        no such key."""
        with tempfile.TemporaryDirectory(prefix="quelt-reg-") as folder:
            exported = os.path.join(folder, "key.reg")
            code, _ = self.run("reg", "export", key, "Z:" + exported.replace("/", "\\"), "/y")
            if code != 0 or not os.path.isfile(exported):
                return None
            text = re.sub(r"\\\r?\n\s*", "", Path(exported).read_text(encoding="utf-16"))
        # The key's own values: those before its first subkey's.
        text = re.split(r"^\[", text, maxsplit=2, flags=re.M)[1]
        values = {}
        for name, data in re.findall(r'^"((?:[^"\\]|\\.)*)"=(.*?)\r?$', text, re.M):
            if data.startswith('"'):
                values[name] = re.sub(r"\\(.)", r"\1", data[1:-1])
            elif data.startswith("dword:"):
                values[name] = int(data[6:], 16)
            elif data.startswith(("hex(2):", "hex(7):")):  # REG_EXPAND_SZ, REG_MULTI_SZ: UTF-16 text
                raw = bytes(int(b, 16) for b in data.split(":", 1)[1].split(",") if b)
                values[name] = raw.decode("utf-16-le").rstrip("\0").replace("\0", "\n")
        return values

    def set_machine_path(self, value):
        code, _ = self.run("reg", "add", ENVIRONMENT_KEY, "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d", value, "/f")
        if code != 0:
            raise Failure("reg add PATH failed")


STOPPED, RUNNING = 1, 4  # sc query's STATE


def in_state(prefix, *states):
    """sc query's state and exit codes where the service is in one of `states`, else None."""
    now = state(prefix)
    return now if now and now[0] in states else None


def serve_installed(wine, sim, page, url, log):
    """The installed service put to work: its configuration (C:\\ProgramData\\quelt\\gateway.json) given one
    reader, quelt-sim behind ser2net through a tcp:// name, and made private; `sc start`; the page at `url` (the
    Start-menu entry's) and readers.list and card.read over the WebSocket there; `sc stop`, exit code 0."""
    config_file = wine.unix("C:\\ProgramData\\quelt\\gateway.json")
    port = int(url.rsplit(":", 1)[1].strip("/"))
    if listening(port):
        raise Failure(f"port {port}, the installed configuration's, is taken already: the service cannot serve there")
    with Emulator(sim, wine.prefix, "COM32", ["--uid", UID, "--baud", "9600"]) as emulator, \
            Ser2net(emulator.device, [("tcp", 9600)]) as server:
        [name] = server.names
        settings = json.loads(config_file.read_text())
        settings["readers"] = [{"name": "front", "port": name, "baud": 9600, "address": 0}]
        # Wine ends a prefix's services with its last program: the server is kept up while the service runs.
        subprocess.run(["wineserver", "-p"], env=wine.env, check=True)
        try:
            # The machine up, as after a restart: Wine's Service Control Manager starts the automatic service
            # when it starts, with the configuration as it was; what that start comes to is awaited first, so
            # that the start below is the administrator's own.
            settled = wait_for("the service's start with the machine", lambda: in_state(wine.prefix, STOPPED, RUNNING))
            if settled[0] == RUNNING:
                run_wine_output(wine.prefix, "sc", ["stop", "quelt-gateway"])
                wait_for("the service's stop", lambda: in_state(wine.prefix, STOPPED))
            config_file.write_text(json.dumps(settings, indent=2) + "\n")
            os.chmod(config_file, 0o600)
            start = len(log.read_bytes()) if log.exists() else 0
            code, _ = run_wine_output(wine.prefix, "sc", ["start", "quelt-gateway"])
            if code != 0:
                raise Failure(f"sc start quelt-gateway: exit {code}")
            deadline = time.monotonic() + 90
            while True:
                try:
                    check_page(url, page)
                    break
                except OSError as error:  # refused, reset or timed out while it starts
                    now = state(wine.prefix)
                    if now is None or now[0] == STOPPED or time.monotonic() > deadline:
                        added = log.read_bytes()[start:].decode(errors="replace") if log.exists() else ""
                        raise Failure(f"the installed service does not serve {url} ({error}; sc query: {now}); "
                                      f"its log:\n{added}")
                    time.sleep(0.5)
            if not in_state(wine.prefix, RUNNING):
                raise Failure(f"sc query while it serves: {state(wine.prefix)}")
            asyncio.run(exercise(url.replace("http", "ws", 1) + "api", name))
            code, _ = run_wine_output(wine.prefix, "sc", ["stop", "quelt-gateway"])
            if code != 0:
                raise Failure(f"sc stop quelt-gateway: exit {code}")
            stopped = wait_for("the service's stop after sc stop", lambda: in_state(wine.prefix, STOPPED))
            if stopped[1] != [0, 0]:
                raise Failure(f"the service stopped with exit codes {stopped[1]}")
        finally:
            subprocess.run(["wineserver", "-k"], env=wine.env, stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], env=wine.env, timeout=300)
    print(f"the installed service served the page at {url} and a card read through {name}, and stopped",
          flush=True)


def files_under(root):
    return {str(p.relative_to(root)).replace(os.sep, "/") for p in Path(root).rglob("*") if p.is_file()}


def main():
    cpack, config, base_prefix, arch, version, sim, page_file = sys.argv[1:8]
    page_body = Path(page_file).read_bytes()
    if shutil.which("ser2net") is None and not os.path.exists("/usr/sbin/ser2net"):
        raise Failure("ser2net is not installed (scripts/setup-debian installs it)")
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)
            print("FAIL:", message, flush=True)
        return condition

    with tempfile.TemporaryDirectory(prefix="quelt-installer-") as scratch:
        subprocess.run([cpack, "-G", "NSIS", "--config", config, "-B", scratch], check=True,
                       stdout=subprocess.DEVNULL)
        suffix = "win64" if arch == "x64" else "win32"
        setup = Path(scratch) / f"quelt-{version}-{suffix}-setup.exe"
        if not setup.is_file():
            raise Failure(f"cpack made no {setup.name}: {sorted(p.name for p in Path(scratch).iterdir())}")
        # What the install rules hold: CPack stages each component's files in a folder of its own.
        staged = {}
        for component in (Path(scratch) / "_CPack_Packages").glob(f"*/NSIS/quelt-*-setup/*"):
            staged[component.name] = files_under(component)
        everything = set().union(*staged.values())
        missing = MUST_HAVE - everything
        if missing:
            raise Failure(f"the install rules lack {sorted(missing)}")
        if staged.get("gateway") != GATEWAY_FILES:
            raise Failure(f"the gateway component holds {sorted(staged.get('gateway', []))}, not "
                          f"{sorted(GATEWAY_FILES)}")
        expected = everything | {"Uninstall.exe"}
        staged_config = next((Path(scratch) / "_CPack_Packages").glob("*/NSIS/quelt-*-setup/gateway"))
        default_config = (staged_config / "share" / "quelt" / "gateway.json").read_text()

        prefix = os.path.join(scratch, "prefix")
        shutil.copytree(base_prefix, prefix, symlinks=True)
        wine = Wine(prefix)
        program_files = "C:\\Program Files" if arch == "x64" else "C:\\Program Files (x86)"
        folder = f"{program_files}\\{FOLDER_NAME}"
        installed = wine.unix(folder)
        menu = wine.unix(f"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\quelt ({arch})")
        config_file = wine.unix("C:\\ProgramData\\quelt\\gateway.json")
        path_before = wine.machine_path()
        check(wine.registry_values(SERVICE_KEY) is None, "the test prefix has a quelt-gateway service already")

        def check_gone(when):
            """What an uninstall leaves: no service, no install folder, no Start-menu folder."""
            check(wine.registry_values(SERVICE_KEY) is None, f"{when}: the service is still registered")
            left = files_under(installed) if installed.exists() else set()
            check(not installed.exists(), f"{when}: the install folder is still there, with {sorted(left)}")
            check(not menu.exists(), f"{when}: the Start-menu folder is still there")

        # Without the gateway: its files, its configuration, its service and its Start-menu entry are left out.
        code, _ = wine.install(setup, "/S", "/NOGATEWAY", folder=folder)
        check(code == 0, f"the silent install without the gateway exited with {code}")
        found = files_under(installed) if installed.is_dir() else set()
        check(found == expected - GATEWAY_FILES, f"/NOGATEWAY installed files differ: missing "
                                                 f"{sorted(expected - GATEWAY_FILES - found)}, unexpected "
                                                 f"{sorted(found - (expected - GATEWAY_FILES))}")
        check(not (menu / PAGE_LINK).exists(), "/NOGATEWAY made the Start-menu entry of the gateway's page")
        check(not config_file.exists(), "/NOGATEWAY wrote a gateway configuration")
        check(wine.registry_values(SERVICE_KEY) is None, "/NOGATEWAY registered the gateway's service")
        code, _ = wine.run(str(installed / "Uninstall.exe"), "/S")
        check(code == 0, f"the silent uninstall without the gateway exited with {code}")
        check_gone("after the uninstall without the gateway")

        # A silent install with bin on PATH.
        code, _ = wine.install(setup, "/S", "/ADDTOPATH", folder=folder)
        check(code == 0, f"the silent install exited with {code}")
        found = files_under(installed) if installed.is_dir() else set()
        check(found == expected, f"installed files differ: missing {sorted(expected - found)}, "
                                 f"unexpected {sorted(found - expected)}")
        links = {p.name for p in menu.glob("*.lnk")} if menu.is_dir() else set()
        check(links == {"quelt on Windows.lnk", "The quelt command.lnk", "Uninstall.lnk"},
              f"Start-menu folder {menu.name!r} holds {sorted(links)}")
        # The default configuration, loopback only and one that the installed gateway accepts; the page's entry at
        # its port; the service registered with the installed program and that configuration.
        check(config_file.is_file() and config_file.read_text() == default_config,
              "the install did not write the default configuration to %ProgramData%\\quelt\\gateway.json")
        listen = json.loads(default_config)["listen"]
        host, port = listen.rsplit(":", 1)
        check(ipaddress.ip_address(host.strip("[]")).is_loopback, f"the default configuration listens on {listen}")
        code, text = wine.run(str(installed / "bin" / "quelt-gateway.exe"), "--config",
                              "C:\\ProgramData\\quelt\\gateway.json", "--check")
        check(code == 0, f"the installed gateway refuses its default configuration ({code}): {text.strip()}")
        page = menu / PAGE_LINK
        shortcut = page.read_text(encoding="utf-8", errors="replace") if page.is_file() else ""
        check(re.search(rf"^\[InternetShortcut\]\r?\nURL=http://localhost:{port}/\r?$", shortcut, re.M),
              f"the Start-menu entry {PAGE_LINK!r} does not open http://localhost:{port}/: {shortcut!r}")
        service = wine.registry_values(SERVICE_KEY) or {}
        command = service.get("ImagePath", "")
        check(f"{folder}\\bin\\quelt-gateway.exe".lower() in str(command).lower(),
              f"the service quelt-gateway does not run the installed gateway: {service!r}")
        check("C:\\ProgramData\\quelt\\gateway.json".lower() in str(command).lower(),
              f"the service quelt-gateway is not given %ProgramData%\\quelt\\gateway.json: {service!r}")
        path = wine.machine_path()
        check(path.split(";").count(f"{folder}\\bin") == 1, f"bin is not on the machine's PATH once: {path!r}")
        with tempfile.TemporaryDirectory(prefix="quelt-elsewhere-") as elsewhere:
            code, text = wine.run("cmd", "/c", "quelt", "--version", cwd=elsewhere)
            check(code == 0 and text.startswith(f"quelt {version}"), "quelt does not run from PATH")
        try:
            serve_installed(wine, sim, page_body, f"http://localhost:{port}/",
                            wine.unix("C:\\ProgramData\\quelt\\logs\\quelt-gateway.log"))
        except (Failure, OSError, RuntimeError, asyncio.TimeoutError, TimeoutError,
                websockets.WebSocketException) as error:
            check(False, f"the installed service at work: {type(error).__name__}: {error}")

        # An upgrade over it: the configuration stays, bin is on PATH once.
        config_file.parent.mkdir(parents=True, exist_ok=True)
        config_file.write_text(CONFIG)
        code, _ = wine.install(setup, "/S", "/ADDTOPATH", folder=folder)
        check(code == 0, f"the install over the previous one exited with {code}")
        found = files_under(installed) if installed.is_dir() else set()
        check(found == expected, f"after the upgrade: missing {sorted(expected - found)}, "
                                 f"unexpected {sorted(found - expected)}")
        check(config_file.is_file() and config_file.read_text() == CONFIG,
              "the upgrade did not keep %ProgramData%\\quelt\\gateway.json as it was")
        check(wine.registry_values(SERVICE_KEY) is not None, "after the upgrade the service is not registered")
        path = wine.machine_path()
        check(path.split(";").count(f"{folder}\\bin") == 1, f"after the upgrade bin is not on PATH once: {path!r}")

        # A silent uninstall removes everything it installed, and only that.
        code, _ = wine.run(str(installed / "Uninstall.exe"), "/S")
        check(code == 0, f"the silent uninstall exited with {code}")
        check_gone("after the uninstall")
        check(wine.machine_path() == path_before, f"PATH after the uninstall is {wine.machine_path()!r}, "
                                                  f"before the install {path_before!r}")
        check(config_file.is_file() and config_file.read_text() == CONFIG,
              "the uninstall removed the configuration under %ProgramData%\\quelt")

        # A machine PATH longer than the installer's strings (1024 characters): left whole, and no message box
        # stops the silent install.
        long_path = ";".join([path_before] + [f"C:\\Tools\\long folder {n:03}" for n in range(60)])
        wine.set_machine_path(long_path)
        code, _ = wine.install(setup, "/S", "/ADDTOPATH", folder=folder)
        check(code == 0, f"the install with a long PATH exited with {code}")
        after = wine.machine_path()
        check(after == long_path, f"the install changed a PATH longer than it can hold: {len(long_path)} characters "
                                  f"before, {len(after)} after ({after[-60:]!r} at its end)")
        check((installed / "bin" / "quelt.dll").is_file(), "the install with a long PATH installed nothing")
        code, _ = wine.run(str(installed / "Uninstall.exe"), "/S")
        after = wine.machine_path()
        check(after == long_path, f"the uninstall changed a PATH longer than it can hold: {len(long_path)} "
                                  f"characters before, {len(after)} after")
        check(not installed.exists(), "the uninstall with a long PATH left the install folder")

        # A service of that name that runs another installation's gateway (the other architecture's): the install
        # leaves it as it is (and says so, without failing), and so does the uninstall.
        other = '"C:\\Other quelt\\bin\\quelt-gateway.exe" --config "C:\\Other quelt\\gateway.json"'
        code, _ = wine.run("sc", "create", "quelt-gateway", "binPath=", other)
        if code != 0 or (wine.registry_values(SERVICE_KEY) or {}).get("ImagePath") != other:
            raise Failure(f"sc create made no service that runs {other}")
        code, _ = wine.install(setup, "/S", folder=folder)
        check(code == 0, f"the install beside another installation's service exited with {code}")
        command = (wine.registry_values(SERVICE_KEY) or {}).get("ImagePath")
        check(command == other, f"the install took over another installation's service: it runs {command!r}")
        check((installed / "bin" / "quelt-gateway.exe").is_file(),
              "the install beside another installation's service has no gateway")
        code, _ = wine.run(str(installed / "Uninstall.exe"), "/S")
        command = (wine.registry_values(SERVICE_KEY) or {}).get("ImagePath")
        check(command == other, f"the uninstall removed or changed another installation's service: {command!r}")
        check(not installed.exists(), "the uninstall beside another service left the install folder")

    print(f"{setup.name}: {len(expected)} files;", "FAILED" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, subprocess.SubprocessError, OSError) as error:
        print(f"FAIL: {error}")
        sys.exit(1)
