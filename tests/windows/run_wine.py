#!/usr/bin/python3
"""Runs the Windows test programs under Wine against the emulator.

Wine maps a COM port to any serial device through a link in the prefix's dosdevices folder, so
dosdevices/com7 -> /dev/pts/N makes quelt.dll's real Win32 serial calls run against quelt-sim on a
pseudo-terminal. The USB path uses the stand-in EASYD12.dll, which takes its emulator options from
QUELT_SIM_ARGS. The prefix is made once (the "prefix" scenario) and shared by the other scenarios, each of
which uses its own COM number so that they can run at the same time.
"""
import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ser2net import Ser2net  # noqa: E402  shared with the other Python-driven tests

SKIP = 77  # ctest's SKIP_RETURN_CODE
RUN_TIMEOUT = 120
UID = "11223344"
OTHER_UID = "A1B2C3D4"
VERSION_TEXT = "quelt wine"


class Failure(Exception):
    pass


def wine_environment(prefix, extra=None):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    # No Mono or Gecko: nothing here uses them, and their installers would only slow the first boot.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra or {})
    return env


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_prefix(prefix):
    if os.path.exists(os.path.join(prefix, "system.reg")):
        print(f"Wine prefix {prefix} is ready")
        return 0
    started = time.monotonic()
    os.makedirs(prefix, exist_ok=True)
    env = wine_environment(prefix)
    subprocess.run(["wineboot", "-i"], env=env, check=True, timeout=300,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=300)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        raise Failure(f"wineboot made no prefix in {prefix}")
    print(f"Wine prefix {prefix} made in {time.monotonic() - started:.1f} s")
    return 0


def run_wine_output(prefix, program, args, env_extra=None, cwd=None):
    """The program's exit code and its standard output and error together. They go to a file, not a pipe: a
    wineserver that this run starts inherits them and lives on for seconds, and a pipe would stay open as long."""
    command = ["wine", program, *args]
    print("$", " ".join(command), flush=True)
    with tempfile.TemporaryFile(mode="w+", errors="replace") as output:
        code = subprocess.run(command, env=wine_environment(prefix, env_extra), cwd=cwd, timeout=RUN_TIMEOUT,
                              stdout=output, stderr=subprocess.STDOUT).returncode
        output.seek(0)
        text = output.read()
    sys.stdout.write(text)
    return code, text


def run_wine(prefix, program, args, env_extra=None, cwd=None):
    return run_wine_output(prefix, program, args, env_extra, cwd)[0]


class Emulator:
    """quelt-sim on a pseudo-terminal, linked into the prefix as a COM port."""

    def __init__(self, program, prefix, com, options):
        if not os.access(program, os.X_OK):
            raise Failure(f"quelt-sim not found at {program}: build the linux preset first "
                          "(or configure with -DQUELT_SIM_PROGRAM=...)")
        self.link = os.path.join(prefix, "dosdevices", com.lower())
        self.process = subprocess.Popen([program, *options], stdout=subprocess.PIPE, stderr=sys.stderr,
                                        text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().strip() if ready else ""
        if not line.startswith("/dev/"):
            self.stop()
            raise Failure(f"quelt-sim printed no device path (got {line!r})")
        self.device = line
        if os.path.lexists(self.link):
            os.remove(self.link)
        os.symlink(self.device, self.link)
        print(f"quelt-sim {' '.join(options)} on {self.device}, {com} -> {self.device}", flush=True)

    def stop(self):
        if os.path.islink(getattr(self, "link", "")):
            os.remove(self.link)
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def network_scenario(args):
    """quelt.dll over Winsock 2 to a ser2net in front of quelt-sim at 9600: over RFC 2217 from an accepter set
    for 115200 (the open sets the rate), and over raw TCP from one set for 9600."""
    if shutil.which("ser2net") is None and not os.path.exists("/usr/sbin/ser2net"):
        raise Failure("ser2net is not installed (scripts/setup-debian installs it)")
    with Emulator(args.sim, args.prefix, "COM20", ["--uid", UID, "--baud", "9600"]) as sim, \
            Ser2net(sim.device, [("telnet(rfc2217),tcp", 115200), ("tcp", 9600)]) as server:
        return run_wine(args.prefix, os.path.join(args.bin, "wine_e2e.exe"), ["network", *server.names])


# Run in new network and mount namespaces: the loopback interface alone, a resolv.conf of the scenario's own, and
# a name server on 127.0.0.1:53 that takes every query (UDP and TCP) and answers none.
SILENT_RESOLVER = r"""
set -e
mount --make-rprivate /
ip link set lo up
mount -n --bind "$1" /etc/resolv.conf
shift
python3 -c '
import socket, time
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); udp.bind(("127.0.0.1", 53))
tcp = socket.socket(); tcp.bind(("127.0.0.1", 53)); tcp.listen(8)
time.sleep(120)' &
server=$!
sleep 0.3
set +e
"$@"
code=$?
kill $server
exit $code
"""


def resolver_scenario(args):
    """quelt.dll's lookup of a name no server answers for: bounded by the connect bound, stopped by a close."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        print("SKIP: a private network and resolv.conf need root, unshare and ip")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="quelt-resolver-") as directory:
        resolv = os.path.join(directory, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:6 attempts:2\n")
        command = ["unshare", "-n", "-m", "sh", "-c", SILENT_RESOLVER, "sh", resolv,
                   "wine", os.path.join(args.bin, "wine_e2e.exe"), "resolver"]
        print("$", " ".join(command[-3:]), "in a private network", flush=True)
        completed = subprocess.run(command, env=wine_environment(args.prefix), timeout=RUN_TIMEOUT,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        sys.stdout.write(completed.stdout)
        return completed.returncode


def serial_scenario(args, com, options, program, program_args):
    with Emulator(args.sim, args.prefix, com, options):
        return run_wine(args.prefix, os.path.join(args.bin, program), program_args)


def threads_scenario(args, options):
    """Two emulators on two COM ports: threads sharing one link, and a link each from two threads."""
    with Emulator(args.sim, args.prefix, "COM16", options), \
            Emulator(args.sim, args.prefix, "COM17", ["--uid", OTHER_UID]):
        return run_wine(args.prefix, os.path.join(args.bin, "wine_e2e.exe"), ["threads", "COM16", "COM17"])


def trace_scenario(args):
    """QUELT_TRACE for an MF_ program that knows nothing of it: msvc_client's frames, a line each, in the file the
    variable names; its key loads as **, never the key."""
    with tempfile.TemporaryDirectory(prefix="quelt-trace-") as work, \
            Emulator(args.sim, args.prefix, "COM15", ["--uid", UID]):
        log = os.path.join(work, "wire.log")
        code = run_wine(args.prefix, os.path.join(args.bin, "msvc_client.exe"), ["COM15"],
                        env_extra={"QUELT_TRACE": windows_path(log)})
        if code != 0:
            raise Failure(f"msvc_client.exe under QUELT_TRACE: exit {code}")
        with open(log) as trace:
            lines = trace.read().splitlines()
    print("\n".join(lines[:4]))
    expected = ["COM15 > 02 00 02 31 26 15", "COM15 > 02 00 07 35 ** ** ** ** ** ** **"]
    shown = [line.split(" ", 1)[1] for line in lines]
    missing = [line for line in expected if line not in shown]
    if missing or any("FF FF FF FF FF FF" in line for line in lines):
        raise Failure(f"the trace lacks {missing} or holds a key: {lines}")
    if not all(line.split(" ", 1)[0].isdigit() for line in lines) or \
            not any(line.endswith(" STATUS_OK") for line in lines):
        raise Failure(f"lines not as the trace writes them: {lines}")
    return 0


def usb_search(args):
    """EASYD12.dll in the current directory and on PATH only: quelt.dll must not load it from there."""
    with tempfile.TemporaryDirectory(prefix="quelt-usb-search-") as root:
        app, planted = os.path.join(root, "app"), os.path.join(root, "cwd")
        os.makedirs(app)
        os.makedirs(planted)
        for name in ("wine_e2e.exe", "quelt.dll"):
            shutil.copy(os.path.join(args.bin, name), app)
        standin = os.path.join(args.bin, "EASYD12.dll")
        shutil.copy(standin, planted)
        env = {"QUELT_SIM_ARGS": f"--uid {UID}", "WINEPATH": windows_path(planted)}
        return run_wine(args.prefix, os.path.join(app, "wine_e2e.exe"), ["usb-search", windows_path(standin)],
                        env_extra=env, cwd=planted)


def usb_application_folder(args, sim_args):
    """EASYD12.dll beside the application, quelt.dll elsewhere (found on PATH): the second place searched."""
    with tempfile.TemporaryDirectory(prefix="quelt-usb-app-") as root:
        app, library = os.path.join(root, "app"), os.path.join(root, "lib")
        os.makedirs(app)
        os.makedirs(library)
        shutil.copy(os.path.join(args.bin, "wine_e2e.exe"), app)
        shutil.copy(os.path.join(args.bin, "EASYD12.dll"), app)
        shutil.copy(os.path.join(args.bin, "quelt.dll"), library)
        env = {"QUELT_SIM_ARGS": sim_args, "WINEPATH": windows_path(library)}
        return run_wine(args.prefix, os.path.join(app, "wine_e2e.exe"), ["usb"], env_extra=env)


HELLO = "48656C6C6F2066726F6D2057696E6521"  # "Hello from Wine!"
BLANK_UID = "CAFEF00D"


def quelt_scenario(args):
    """quelt.exe through quelt.dll: a card dumped from one emulator and restored onto a blank one, USB through
    the stand-in EASYD12.dll, and the exit code of each kind of failure, ports included."""
    quelt = os.path.join(args.bin, "quelt.exe")
    failures = []

    def step(words, exit_code, expect_text=None, env_extra=None, cwd=None):
        code, output = run_wine_output(args.prefix, quelt, words, env_extra=env_extra, cwd=cwd)
        if code != exit_code:
            failures.append(f"quelt {' '.join(words)}: exit {code}, expected {exit_code}")
        if expect_text is not None and expect_text not in output:
            failures.append(f"quelt {' '.join(words)}: no {expect_text!r} in the output")
        return output

    with tempfile.TemporaryDirectory(prefix="quelt-exe-") as work, \
            Emulator(args.sim, args.prefix, "COM18", ["--uid", UID]), \
            Emulator(args.sim, args.prefix, "COM19", ["--uid", BLANK_UID]):
        # Windows has no built-in emulator: the tool says how to name the port instead.
        step(["scan"], 2, "--port COM3")
        step(["--port", "sim", "version"], 2, "--port COM3")
        step(["--port", "COM41", "scan"], 3, "no such port")

        step(["-p", "COM18", "write", "4", HELLO], 0)
        step(["-p", "COM18", "scan"], 0, "UID   11 22 33 44")
        step(["-p", "COM18", "--trace", "scan"], 0, "COM18 > 02 00 02 31 52 61")
        step(["-p", "COM18", "dump", "-o", "card.json"], 0, "card.json: MIFARE Classic 1K UID 11223344", cwd=work)
        with open(os.path.join(work, "card.json")) as dump:
            block = json.load(dump)["blocks"]["4"]
        if block != HELLO:
            failures.append(f"card.json: block 4 is {block}, expected {HELLO}")
        step(["-p", "COM18", "--no-default-keys", "-k", "A:A0A1A2A3A4A5", "read", "4"], 7,
             "no key given opens sector 1")

        step(["-p", "COM19", "restore", "card.json"], 0,
             f"wrote 1 block to MIFARE Classic 1K UID {BLANK_UID} (data blocks), 46 left as the card holds them already",
             cwd=work)
        read = step(["-p", "COM19", "--json", "read", "4"], 0)
        if f'"4": "{HELLO}"' not in read:
            failures.append(f"block 4 of the card restored onto: expected {HELLO}")
        step(["-p", "COM19", "rf", "off"], 0)
        step(["-p", "COM19", "scan"], 6, "NO_CARD")

        # USB: EASYD12.dll beside quelt.dll, then a folder without it, where the tool says so at once.
        step(["-p", "USB", "scan"], 0, "UID   11 22 33 44", env_extra={"QUELT_SIM_ARGS": f"--uid {UID}"})
        alone = os.path.join(work, "alone")
        os.makedirs(alone)
        for name in ("quelt.exe", "quelt.dll"):
            shutil.copy(os.path.join(args.bin, name), alone)
        code, output = run_wine_output(args.prefix, os.path.join(alone, "quelt.exe"), ["-p", "USB", "scan"])
        if code != 3 or "EASYD12.dll is not in" not in output:
            failures.append(f"quelt -p USB scan without EASYD12.dll: exit {code}, expected 3 and the folders")

        failures += watch_exec(args, quelt, work)

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


def build_tree_scenario(args):
    """quelt.exe where the build put it, run as it is: the DLLs it loads are beside it, and a copy of it alone in
    a folder fails to start, so the first run is shown to find them there and nowhere else."""
    failures = []
    # From a folder of its own: Windows looks for a DLL in the current folder too.
    with tempfile.TemporaryDirectory(prefix="quelt-alone-") as alone:
        code, output = run_wine_output(args.prefix, args.tool, ["--version"], cwd=alone)
        if code != 0 or not output.startswith(f"quelt {args.project_version}\nlibquelt "):
            failures.append(f"{args.tool} --version: exit {code}, expected 0 and the versions")
        shutil.copy(args.tool, alone)
        code, output = run_wine_output(args.prefix, os.path.join(alone, os.path.basename(args.tool)), ["--version"],
                                       cwd=alone)
        if code == 0:
            failures.append("quelt.exe without quelt.dll beside it started: the check above proves nothing")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


def watch_exec(args, quelt, work):
    """watch --exec on COM18: the command gets the card in its environment; Ctrl-C (SIGINT, which Wine turns
    into CTRL_C_EVENT) ends watch with 0. The signal goes to watch's process group: for a 64-bit program `wine`
    starts start.exe, which runs the program as a process of its own in that group."""
    log = os.path.join(work, "cards.log")
    words = ["-p", "COM18", "watch", "--exec", "echo %QUELT_UID% %QUELT_SAK% %QUELT_TYPE% %QUELT_PORT%>>cards.log"]
    print("$ wine", quelt, " ".join(words), flush=True)
    with tempfile.TemporaryFile(mode="w+", errors="replace") as errors:
        watch = subprocess.Popen(["wine", quelt, *words], env=wine_environment(args.prefix), cwd=work,
                                 stdout=subprocess.PIPE, stderr=errors, text=True, errors="replace",
                                 start_new_session=True)
        ready, _, _ = select.select([watch.stdout], [], [], 30)
        line = watch.stdout.readline() if ready else ""
        deadline = time.monotonic() + 10
        while not os.path.exists(log) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.killpg(watch.pid, signal.SIGINT)
        try:
            code = watch.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(watch.pid, signal.SIGKILL)
            code = watch.wait()
        errors.seek(0)
        print(line + errors.read(), end="", flush=True)
    failures = []
    if "arrived  address 0  UID 11 22 33 44" not in line:
        failures.append(f"watch: expected an arrival of 11 22 33 44, got {line!r}")
    if code != 0:
        failures.append(f"watch: exit {code} after Ctrl-C, expected 0 (killed if still running 10 s later)")
    logged = open(log).read().strip() if os.path.exists(log) else ""
    if logged != f"{UID} 08 MIFARE Classic 1K COM18":
        failures.append(f"watch --exec: the command wrote {logged!r}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prefix", required=True, help="the Wine prefix (made by the prefix scenario)")
    parser.add_argument("--bin", help="folder of quelt.dll, EASYD12.dll, quelt.exe and the test programs")
    parser.add_argument("--sim", help="the quelt-sim program (Linux build)")
    parser.add_argument("--tool", help="quelt.exe where the build put it")
    parser.add_argument("--project-version", help="the version quelt.exe reports")
    parser.add_argument("scenario")
    args = parser.parse_args()

    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        print("SKIP: Wine is not installed (Debian: wine wine64 wine32:i386)")
        return SKIP

    base = ["--uid", UID, "--version-text", VERSION_TEXT]
    usb_sim_args = f"--card 4k --uid {UID} --version-text '{VERSION_TEXT}'"
    scenarios = {
        "prefix": lambda: make_prefix(args.prefix),
        "stdcall": lambda: run_wine(args.prefix, os.path.join(args.bin, "stdcall_stack.exe"), []),
        "link": lambda: serial_scenario(args, "COM8", base, "wine_e2e.exe", ["link", "COM8"]),
        "commands": lambda: serial_scenario(args, "COM7", base, "wine_e2e.exe", ["commands", "COM7"]),
        "timeout": lambda: serial_scenario(args, "COM9", base + ["--drop-every", "1"], "wine_e2e.exe",
                                           ["timeout", "COM9"]),
        "network": lambda: network_scenario(args),
        "resolver": lambda: resolver_scenario(args),
        "names": lambda: serial_scenario(args, "COM12", base, "wine_e2e.exe",
                                         ["names", "COM12", "com12", "\\\\.\\COM12"]),
        "usb": lambda: run_wine(args.prefix, os.path.join(args.bin, "wine_e2e.exe"), ["usb"],
                                env_extra={"QUELT_SIM_ARGS": usb_sim_args}),
        "usb-search": lambda: usb_search(args),
        "usb-app-folder": lambda: usb_application_folder(args, usb_sim_args),
        "legacy": lambda: serial_scenario(args, "COM13", base, "legacy_app.exe", ["COM13"]),
        "threads": lambda: threads_scenario(args, base),
        "msvc": lambda: serial_scenario(args, "COM14", base, "msvc_client.exe", ["COM14"]),
        "msvc-card": lambda: serial_scenario(args, "COM21", base, "msvc_card_client.exe", ["COM21"]),
        "quelt-exe": lambda: quelt_scenario(args),
        "build-tree": lambda: build_tree_scenario(args),
        "trace": lambda: trace_scenario(args),
    }
    if args.scenario not in scenarios:
        parser.error(f"unknown scenario {args.scenario}; one of {', '.join(scenarios)}")
    try:
        return scenarios[args.scenario]()
    except (Failure, subprocess.SubprocessError, OSError) as error:
        print(f"FAIL: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
