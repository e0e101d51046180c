#!/usr/bin/python3
"""Runs the Windows test programs under Wine against the emulator.

Wine maps a COM port to any serial device through a link in the prefix's dosdevices folder, so
dosdevices/com7 -> /dev/pts/N makes quelt.dll's real Win32 serial calls run against quelt-sim on a
pseudo-terminal. The USB path uses the stand-in EASYD12.dll, which takes its emulator options from
QUELT_SIM_ARGS. The prefix is made once (the "prefix" scenario) and shared by the other scenarios, each of
which uses its own COM number so that they can run at the same time.
"""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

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


def run_wine(prefix, program, args, env_extra=None, cwd=None):
    command = ["wine", program, *args]
    print("$", " ".join(command), flush=True)
    result = subprocess.run(command, env=wine_environment(prefix, env_extra), cwd=cwd, timeout=RUN_TIMEOUT,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    sys.stdout.write(result.stdout)
    return result.returncode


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


def serial_scenario(args, com, options, program, program_args):
    with Emulator(args.sim, args.prefix, com, options):
        return run_wine(args.prefix, os.path.join(args.bin, program), program_args)


def threads_scenario(args, options):
    """Two emulators on two COM ports: threads sharing one link, and a link each from two threads."""
    with Emulator(args.sim, args.prefix, "COM16", options), \
            Emulator(args.sim, args.prefix, "COM17", ["--uid", OTHER_UID]):
        return run_wine(args.prefix, os.path.join(args.bin, "wine_e2e.exe"), ["threads", "COM16", "COM17"])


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prefix", required=True, help="the Wine prefix (made by the prefix scenario)")
    parser.add_argument("--bin", help="folder of quelt.dll, EASYD12.dll and the test programs")
    parser.add_argument("--sim", help="the quelt-sim program (Linux build)")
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
        "names": lambda: serial_scenario(args, "COM12", base, "wine_e2e.exe",
                                         ["names", "COM12", "com12", "\\\\.\\COM12"]),
        "usb": lambda: run_wine(args.prefix, os.path.join(args.bin, "wine_e2e.exe"), ["usb"],
                                env_extra={"QUELT_SIM_ARGS": usb_sim_args}),
        "usb-search": lambda: usb_search(args),
        "usb-app-folder": lambda: usb_application_folder(args, usb_sim_args),
        "legacy": lambda: serial_scenario(args, "COM13", base, "legacy_app.exe", ["COM13"]),
        "threads": lambda: threads_scenario(args, base),
        "msvc": lambda: serial_scenario(args, "COM14", base, "msvc_client.exe", ["COM14"]),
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
