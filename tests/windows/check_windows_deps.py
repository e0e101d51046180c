#!/usr/bin/python3
"""Checks scripts/windows-deps and what it builds.

  fetch  a fetch into a scratch cache asks only the configured Debian archives, brings the pinned versions,
         and a pin the archives do not hold fails and names the versions they offer
  cache  a second run over the preset's complete prefix builds and fetches nothing and changes no file of it
  link   deps_probe.exe, linked against the static libraries, makes a TLS context and an MQTT client with its
         thread under Wine, and reports the pinned versions and a configuration folder on Windows, not one of
         the build machine's paths

usage: check_windows_deps.py --script S --arch A --prefix P --wine-prefix W --probe EXE {fetch,cache,link}
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

MIRROR = "http://deb.debian.org/debian"
SECURITY_MIRROR = "http://deb.debian.org/debian-security"


class Failure(Exception):
    pass


def pins(script):
    text = Path(script).read_text()
    found = {}
    for package, variable in (("openssl", "OPENSSL"), ("mosquitto", "MOSQUITTO")):
        match = re.search(rf"^{variable}_VERSION=\$\{{QUELT_{variable}_VERSION:-([^}}]+)\}}$", text, re.M)
        if not match:
            raise Failure(f"no pinned {package} version in {script}")
        found[package] = match.group(1)
    return found


def upstream(version):
    """3.0.20-1~deb12u2 -> 3.0.20: the upstream part of a Debian version."""
    return version.split(":", 1)[-1].rsplit("-", 1)[0]


def run_script(script, args, env_extra):
    env = dict(os.environ, **env_extra)
    result = subprocess.run([script, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=1800)
    print(result.stdout, end="")
    return result.returncode, result.stdout


def check_fetch(args):
    expected = pins(args.script)
    with tempfile.TemporaryDirectory(prefix="quelt-deps-fetch-") as scratch:
        env = {"QUELT_WINDOWS_DEPS_DIR": scratch, "QUELT_DEBIAN_MIRROR": MIRROR,
               "QUELT_DEBIAN_SECURITY_MIRROR": SECURITY_MIRROR}
        code, _ = run_script(args.script, ["--fetch-only"], env)
        if code != 0:
            raise Failure(f"the fetch exited with {code}")
        log = (Path(scratch) / "fetch.log").read_text()
        # Every address apt reports fetching ("Get:", "Hit:", "Ign:", "Err:") or would fetch (--print-uris, one
        # quoted address a line). Its notices that name the packaging's version control are not fetches.
        fetch_lines = [line for line in log.splitlines() if re.match(r"(Get|Hit|Ign|Err):\d+ |'", line)]
        urls = [u for line in fetch_lines for u in re.findall(r"[a-z][a-z0-9+.-]*://[^\s']+", line)]
        if not urls:
            raise Failure("the fetch log names no address apt fetched from")
        strays = sorted({u for u in urls if not u.startswith((MIRROR + "/", SECURITY_MIRROR + "/"))
                         and u not in (MIRROR, SECURITY_MIRROR)})
        if strays:
            raise Failure(f"the fetch log names addresses outside the configured archives: {strays}")
        for package, version in expected.items():
            quoted = version.replace("~", "%7e").replace("+", "%2b")
            if not any(f"/{package}_{quoted}.dsc" in u or f"/{package}_{version}.dsc" in u for u in urls):
                raise Failure(f"no {package} {version} .dsc among the fetched addresses")
            dsc = Path(scratch) / "sources" / f"{package}_{version}.dsc"
            fields = dict(re.findall(r"^(Source|Version): (.+)$", dsc.read_text(), re.M))
            if fields != {"Source": package, "Version": version}:
                raise Failure(f"{dsc.name} holds {fields}, not {package} {version}")
            if not (Path(scratch) / "sources" / package).is_dir():
                raise Failure(f"{package} was not unpacked")
        print(f"fetch: {len(urls)} addresses, all under {MIRROR} or {SECURITY_MIRROR}; {expected}")

        # A pin the archives no longer hold (a security update replaced it): the run fails and says what is there.
        env["QUELT_OPENSSL_VERSION"] = "3.0.0-0quelt1"
        code, output = run_script(args.script, ["--fetch-only"], env)
        if code == 0 or "3.0.0-0quelt1" not in output or not re.search(r"they offer: 3\.\d", output):
            raise Failure("a pin the archives do not hold was not refused with the versions they offer")
    return 0


def snapshot(prefix):
    root = Path(prefix).resolve()
    return {str(p.relative_to(root)): (p.stat().st_mtime_ns, p.stat().st_size)
            for p in root.rglob("*") if p.is_file()}


def check_cache(args):
    missing = os.environ.get("QUELT_WINDOWS_DEPS_MISSING")
    if missing:
        raise Failure(missing)
    before = snapshot(args.prefix)
    cache = Path(args.prefix).parent.parent
    code, output = run_script(args.script, [args.arch], {"QUELT_WINDOWS_DEPS_DIR": str(cache)})
    if code != 0:
        raise Failure(f"the second run exited with {code}")
    if f"{args.arch}: cached in" not in output or re.search(r"fetching|building", output):
        raise Failure("the second run did not take the cached prefix as it is")
    if snapshot(args.prefix) != before:
        raise Failure("the second run changed files of the cached prefix")
    print(f"cache: {len(before)} files of {Path(args.prefix).resolve()} used as they are")
    return 0


def check_link(args):
    missing = os.environ.get("QUELT_WINDOWS_DEPS_MISSING")
    if missing:
        raise Failure(missing)
    expected = pins(args.script)
    env = dict(os.environ, WINEPREFIX=args.wine_prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    with tempfile.TemporaryFile(mode="w+") as output:
        code = subprocess.run(["wine", args.probe], env=env, stdout=output, stderr=subprocess.STDOUT,
                              timeout=120).returncode
        output.seek(0)
        text = output.read()
    print(text, end="")
    if code != 0:
        raise Failure(f"deps_probe.exe exited with {code}")
    report = dict(line.split(" ", 1) for line in text.splitlines() if " " in line)
    if report.get("openssl") != upstream(expected["openssl"]):
        raise Failure(f"OpenSSL {report.get('openssl')}, pinned {expected['openssl']}")
    if report.get("mosquitto") != upstream(expected["mosquitto"]):
        raise Failure(f"libmosquitto {report.get('mosquitto')}, pinned {expected['mosquitto']}")
    folder = "C:/Program Files (x86)/Common Files/SSL" if args.arch == "x86" else "C:/Program Files/Common Files/SSL"
    # What OpenSSL reads or loads at run time from a folder compiled in: each must be one only administrators
    # may write, never a path of the build machine (a user could make it on the current drive).
    for key, name, where in (("openssldir", "OPENSSLDIR", folder), ("enginesdir", "ENGINESDIR", f"{folder}/engines-3"),
                             ("modulesdir", "MODULESDIR", f"{folder}/ossl-modules")):
        if report.get(key) != f'{name}: "{where}"':
            raise Failure(f"OpenSSL's {name} is {report.get(key)}, not {where}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--script", "--arch", "--prefix", "--wine-prefix", "--probe"):
        parser.add_argument(option, required=True)
    parser.add_argument("check", choices=("fetch", "cache", "link"))
    args = parser.parse_args()
    try:
        return {"fetch": check_fetch, "cache": check_cache, "link": check_link}[args.check](args)
    except (Failure, subprocess.SubprocessError, OSError) as error:
        print(f"FAIL: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
