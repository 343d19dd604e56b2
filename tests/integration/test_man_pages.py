"""The manual pages say every option the programs take: a new option without `make man` fails here."""

import os
import re
import subprocess

import pytest

BUILD = os.environ.get("QORU_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("QORU_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def long_options(program):
    out = subprocess.run([os.path.join(BUILD, program), "--help"], capture_output=True, text=True,
                         timeout=30).stdout
    return set(re.findall(r"(?<![\w-])--([a-z][a-z0-9-]*)", out)) - {"help"}


@pytest.mark.parametrize("program,page", [("qorud", "man/qorud.8"), ("qoru", "man/qoru.1")])
def test_every_option_of_the_help_is_in_the_manual_page(program, page):
    with open(os.path.join(SOURCE, page)) as f:
        text = f.read().replace("\\-", "-")
    missing = sorted(o for o in long_options(program) if "--" + o not in text)
    assert not missing, "%s lacks %s: run `make man`" % (page, missing)



def test_the_configuration_page_example_is_a_configuration_qorud_takes(tmp_path):
    with open(os.path.join(SOURCE, "man", "qorud.conf.5")) as f:
        page = f.read()
    example = page[page.index(".SH EXAMPLE\n.nf\n") + len(".SH EXAMPLE\n.nf\n"):page.index("\n.fi", page.index(".SH EXAMPLE"))]
    config = tmp_path / "qorud.conf"
    config.write_text(example.replace("\\-", "-") + "\n")
    done = subprocess.run([os.path.join(BUILD, "qorud"), "--config", str(config), "--version"], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
