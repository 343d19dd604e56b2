"""The Debian packages as a user installs them: each package unpacked into one scratch root (as
dpkg would lay them out), the files in the package that should hold them, and the README's host
example built against the unpacked libqoru-dev alone, run, and spoken to by a real client.

Run by `make test-deb`, which builds the packages first (QORU_DEB_DIR names where they are)."""

import glob
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
from test_install import build_and_serve_readme_host, sh  # noqa: E402

DEBS = os.environ.get("QORU_DEB_DIR")
pytestmark = pytest.mark.skipif(not DEBS, reason="QORU_DEB_DIR is not set: run `make test-deb`")
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                           text=True).stdout.strip()

# Per package, files it must hold (relative to the root; LIB is the multiarch library folder).
CONTENTS = {
    "libqoru0": ["LIB/libqoru.so.0", "LIB/libqoru.so.0.1.0", "LIB/libqoru-platform.so.0",
                 "LIB/libqoru-platform.so.0.1.0", "usr/share/doc/libqoru0/copyright"],
    "libqoru-dev": ["usr/include/qoru/qoru.h", "usr/include/qoru/apireq.h", "usr/include/qoru/eventsys.h",
                    "LIB/libqoru.so", "LIB/libqoru-platform.so", "LIB/pkgconfig/qoru.pc",
                    "LIB/pkgconfig/qoru-platform.pc"],
    "qorud": ["usr/bin/qorud", "usr/share/man/man8/qorud.8.gz", "usr/share/man/man5/qorud.conf.5.gz",
              "lib/systemd/system/qorud.service", "etc/qoru/qorud.conf"],
    "qoru-tools": ["usr/bin/qoru", "usr/share/man/man1/qoru.1.gz"],
}


def package(name):
    found = glob.glob(os.path.join(DEBS, "%s_*.deb" % name))
    assert len(found) == 1, (name, found)
    return found[0]


def files_of(deb):
    out = subprocess.run("dpkg-deb --fsys-tarfile %s | tar -t" % deb, shell=True, capture_output=True,
                         text=True, check=True).stdout
    return {line[2:].rstrip("/") for line in out.splitlines() if line.startswith("./")}


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("root"))
    for name in CONTENTS:
        sh("dpkg-deb", "-x", package(name), path)
    return path


@pytest.mark.parametrize("name", sorted(CONTENTS))
def test_each_package_holds_its_files(name):
    held = files_of(package(name))
    wanted = {f.replace("LIB", "usr/lib/" + MULTIARCH) for f in CONTENTS[name]}
    assert not wanted - held, sorted(wanted - held)
    # Nothing of another package's: the library is not in the daemon's package, nor the reverse.
    for other, files in CONTENTS.items():
        if other != name:
            theirs = {f.replace("LIB", "usr/lib/" + MULTIARCH) for f in files if "/doc/" not in f}
            assert not theirs & held, (other, sorted(theirs & held))


def test_the_packages_depend_on_each_other_as_built():
    depends = sh("dpkg-deb", "-f", package("libqoru-dev"), "Depends")
    assert "libqoru0 (= 0.1.0)" in depends, depends
    for name in ("qorud", "qoru-tools"):
        assert "libqoru0 (>= 0.1.0)" in sh("dpkg-deb", "-f", package(name), "Depends"), name


def test_the_daemon_package_runs_its_configuration_and_keeps_it(root):
    with open(os.path.join(root, "lib/systemd/system/qorud.service")) as f:
        unit = f.read()
    assert "\nExecStart=/usr/bin/qorud --config /etc/qoru/qorud.conf\n" in unit, unit
    # The operator's configuration survives an upgrade: dpkg keeps a changed conffile.
    conffiles = subprocess.run("dpkg-deb --ctrl-tarfile %s | tar -xO ./conffiles" % package("qorud"), shell=True,
                               capture_output=True, text=True, check=True).stdout.split()
    assert conffiles == ["/etc/qoru/qorud.conf"], conffiles


def test_readme_host_builds_against_the_unpacked_development_package_and_serves(root, tmp_path):
    # The packaged .pc files say prefix=/usr: copies that point into the scratch root, so that
    # their dependencies (GLib, libsoup) still come from the system's.
    pcdir = tmp_path / "pkgconfig"
    pcdir.mkdir()
    for pc in glob.glob("%s/usr/lib/%s/pkgconfig/*.pc" % (root, MULTIARCH)):
        with open(pc) as f:
            text = f.read()
        assert text.startswith("prefix=/usr\n"), pc
        (pcdir / os.path.basename(pc)).write_text("prefix=%s/usr\n" % root + text[len("prefix=/usr\n"):])
    env = dict(os.environ)
    env["PKG_CONFIG_PATH"] = str(pcdir)
    env["LD_LIBRARY_PATH"] = "%s/usr/lib/%s" % (root, MULTIARCH)
    flags = build_and_serve_readme_host(env, tmp_path)
    assert "-I%s/usr/include" % root in flags, flags


def test_the_unpacked_daemon_and_tool_run_from_the_unpacked_library(root):
    env = {**os.environ, "LD_LIBRARY_PATH": "%s/usr/lib/%s" % (root, MULTIARCH)}
    assert sh(os.path.join(root, "usr/bin/qorud"), "--version", env=env) == "qorud 0.1.0\n"
    assert sh(os.path.join(root, "usr/bin/qoru"), "--version", env=env) == "qoru 0.1.0\n"
    needed = sh("readelf", "-d", os.path.join(root, "usr/bin/qorud"))
    assert "libqoru.so.0" in needed
