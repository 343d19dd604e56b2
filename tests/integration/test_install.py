"""The installed library as a packager and a host developer meet it: `cmake --install` into a
temporary prefix, then the README's host example built from the installed files alone (through
pkg-config), run, and spoken to by a real WebSocket client."""

import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import DEADLINE, Peer, connect, run

BUILD = os.environ.get("QORU_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("QORU_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def sh(*args, env=None, cwd=None):
    result = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd, timeout=120)
    assert result.returncode == 0, "%s: %s%s" % (" ".join(args), result.stdout, result.stderr)
    return result.stdout


@pytest.fixture(scope="module")
def prefix():
    with tempfile.TemporaryDirectory(prefix="qoru-install-") as path:
        sh("cmake", "--install", BUILD, "--prefix", path)
        yield path


def libdir(prefix):
    found = glob.glob(os.path.join(prefix, "**", "pkgconfig", "qoru.pc"), recursive=True)
    assert len(found) == 1, found
    return os.path.dirname(os.path.dirname(found[0]))


def pkg_env(prefix):
    env = dict(os.environ)
    env["PKG_CONFIG_PATH"] = os.path.join(libdir(prefix), "pkgconfig")
    env["LD_LIBRARY_PATH"] = libdir(prefix)
    return env


def dynamic_section(path):
    return sh("readelf", "-d", path)


def test_libraries_headers_tools_and_pkg_config_files_are_installed(prefix):
    lib = libdir(prefix)
    for name in ("qoru", "qoru-platform"):
        real = os.path.join(lib, "lib%s.so.0.1.0" % name)
        assert os.readlink(os.path.join(lib, "lib%s.so.0" % name)) == os.path.basename(real)
        assert os.readlink(os.path.join(lib, "lib%s.so" % name)) == "lib%s.so.0" % name
        assert "Library soname: [lib%s.so.0]" % name in dynamic_section(real)
    for header in ("qoru.h", "apireq.h", "eventsys.h"):
        assert os.path.isfile(os.path.join(prefix, "include", "qoru", header)), header
    assert os.path.isfile(os.path.join(prefix, "share", "doc", "qoru", "LICENSE"))

    env = pkg_env(prefix)
    assert sh("pkg-config", "--modversion", "qoru", env=env).strip() == "0.1.0"
    libs = sh("pkg-config", "--libs", "qoru", env=env).split()
    assert "-lqoru" in libs and "-lqoru-platform" in libs and "-lsoup-2.4" in libs, libs
    assert "-I%s/include" % prefix in sh("pkg-config", "--cflags", "qoru", env=env).split()


def test_nothing_installed_carries_a_runpath(prefix):
    binaries = glob.glob(os.path.join(libdir(prefix), "lib*.so.0.1.0")) + glob.glob(os.path.join(prefix, "bin", "*"))
    assert len(binaries) == 4, binaries
    for path in binaries:
        section = dynamic_section(path)
        assert "RUNPATH" not in section and "RPATH" not in section, (path, section)


def test_installed_qorud_runs(prefix):
    out = sh(os.path.join(prefix, "bin", "qorud"), "--version", env=pkg_env(prefix))
    assert re.fullmatch(r"qorud 0\.1\.0\n", out), out


def unit_settings(path):
    """The unit's settings as (key, value) pairs, in order."""
    with open(path) as f:
        return [tuple(line.rstrip("\n").split("=", 1)) for line in f if re.match(r"[A-Za-z]+=", line)]


def test_the_unit_starts_the_installed_qorud_with_the_installed_configuration(prefix):
    unit = os.path.join(prefix, "lib", "systemd", "system", "qorud.service")
    settings = unit_settings(unit)
    config = os.path.join(prefix, "etc", "qoru", "qorud.conf")
    assert ("ExecStart", "%s/bin/qorud --config %s" % (prefix, config)) in settings, settings
    assert ("Type", "notify") in settings
    assert ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX") in settings
    # The configuration installed beside it reads.
    result = subprocess.run([os.path.join(prefix, "bin", "qorud"), "--config", config, "--version"],
                            capture_output=True, text=True, env=pkg_env(prefix), timeout=DEADLINE)
    assert result.returncode == 0 and result.stderr == "", result


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="systemd-analyze is not installed")
def test_systemd_takes_the_unit_and_rates_it_safe(prefix):
    unit = os.path.join(prefix, "lib", "systemd", "system", "qorud.service")
    sh("systemd-analyze", "verify", unit)
    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit], capture_output=True, text=True,
                            timeout=120)
    if "--offline" in result.stderr:
        pytest.skip("this systemd-analyze rates no unit file offline: " + result.stderr.strip())
    exposure = re.search(r"Overall exposure level for qorud\.service: (\d+\.\d+)", result.stdout)
    assert exposure, result
    assert float(exposure.group(1)) <= 2.0, result.stdout


def test_installing_again_keeps_the_operators_configuration(tmp_path):
    prefix = str(tmp_path / "prefix")
    sh("cmake", "--install", BUILD, "--prefix", prefix)
    config = os.path.join(prefix, "etc", "qoru", "qorud.conf")
    with open(config, "w") as f:
        f.write("[qorud]\nlisten=ws://[::1]:9000\n")
    sh("cmake", "--install", BUILD, "--prefix", prefix)
    with open(config) as f:
        assert f.read() == "[qorud]\nlisten=ws://[::1]:9000\n"


def test_for_the_prefix_usr_the_unit_goes_to_systemds_folder_and_reads_etc(tmp_path):
    stage = str(tmp_path / "stage")
    sh("cmake", "--install", BUILD, "--prefix", "/usr", env={**os.environ, "DESTDIR": stage})
    units = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"], capture_output=True,
                           text=True).stdout.strip() or "/usr/lib/systemd/system"
    settings = unit_settings(stage + units + "/qorud.service")
    assert ("ExecStart", "/usr/bin/qorud --config /etc/qoru/qorud.conf") in settings, settings
    assert os.path.isfile(os.path.join(stage, "etc", "qoru", "qorud.conf"))


def readme_host_example():
    with open(os.path.join(SOURCE, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("## Using the library in a host"):]
    return re.search(r"```c\n(.*?)```\n", section, re.S).group(1)


def build_and_serve_readme_host(env, tmp_path):
    """Builds the README's host example with pkg-config's flags under `env`, runs it on a Unix
    socket, talks to it with a real client and stops it with SIGTERM (exit 0). The flags used."""
    source = tmp_path / "host.c"
    source.write_text(readme_host_example())
    flags = sh("pkg-config", "--cflags", "--libs", "qoru", env=env).split()
    host = str(tmp_path / "host")
    sh("cc", "-std=c11", "-Wall", "-Wextra", "-Werror", str(source), "-o", host, *flags, env=env)

    socket_path = str(tmp_path / "qoru.sock")
    proc = subprocess.Popen([host, socket_path], env=env, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + DEADLINE
        while not os.path.exists(socket_path):
            assert proc.poll() is None, proc.stderr.read()
            assert time.monotonic() < deadline, "the host example never listened"
            time.sleep(0.02)

        async def conversation():
            # A host that sets no allowed-origins checks none: as hosts have always been.
            async with connect("unix:%s:/ws" % socket_path, origin="http://elsewhere.example") as ws:
                peer = Peer(ws)
                result = await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/*"]})
                assert result["subscriptionId"] == "topic0=Device topic1=Trigger topic2=*"
                supported = await peer.result("getSupported")
                assert supported["functions"] == ["qoru:notify"]

        run(conversation())
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=DEADLINE) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    return flags


def test_readme_host_example_builds_from_the_installed_files_and_serves(prefix, tmp_path):
    flags = build_and_serve_readme_host(pkg_env(prefix), tmp_path)
    # Only the installed headers: the build tree's include folders are nowhere on the line.
    assert not any(SOURCE in flag for flag in flags), flags


def libevent():
    found = sorted(glob.glob("/usr/lib/*/libevent-2.1.so.7") + glob.glob("/usr/lib/libevent-2.1.so.7"))
    assert found, "libevent-2.1-7 is not installed (scripts/install-deps.sh installs it)"
    return found[0]


def test_a_host_that_loads_libevent_first_keeps_the_event_systems_functions(prefix, tmp_path):
    """libevent defines event_new and event_free too; loaded first, it used to receive libqoru's and
    the event system's own calls of event_free, and took qoru's events for its own."""
    env = pkg_env(prefix)
    host = str(tmp_path / "libevent_host")
    flags = sh("pkg-config", "--cflags", "--libs", "qoru", env=env).split()
    sh("cc", "-std=c11", "-Wall", "-Wextra", "-Werror", os.path.join(SOURCE, "tests", "integration", "libevent_host.c"),
       "-o", host, libevent(), *flags, "-ldl", env=env)
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic_section(host))
    assert needed.index("libevent-2.1.so.7") < needed.index("libqoru-platform.so.0"), needed

    result = subprocess.run([host], capture_output=True, text=True, env={**env, "LD_DEBUG": "bindings"},
                            timeout=DEADLINE)
    assert result.returncode == 0 and result.stdout == "delivered 3\n", result
    assert "[warn]" not in result.stderr, [line for line in result.stderr.splitlines() if "[warn]" in line]
    calls = [line for line in result.stderr.splitlines() if "libqoru" in line.split(" to ")[0]
             and "symbol `event_free'" in line and "libevent" in line.split(" to ")[-1]]
    # libqoru takes the address of the plain name as a fallback, and calls the versioned one.
    assert all("libqoru.so.0" in line for line in calls), calls
    assert not any("libqoru-platform" in line.split(" to ")[0] for line in calls), calls


def test_library_builds_without_the_test_frameworks(tmp_path):
    """A package build: BUILD_TESTING=OFF must neither look for GoogleTest or Google Benchmark nor
    need them to build the libraries and the tools."""
    build = str(tmp_path / "build")
    sh("cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DBUILD_TESTING=OFF",
       "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON")
    targets = sh("cmake", "--build", build, "--target", "help")
    assert "test_support" not in targets and "qoru_server" not in targets, targets
    sh("cmake", "--build", build, "-j", "4")
    for name in ("libqoru.so.0", "libqoru-platform.so.0", "qorud", "qoru"):
        assert os.path.exists(os.path.join(build, name)), name
