"""The cache folders and the pinned Python environment shared by hub_pack.py and verify_pack.py.

Only the standard library is used here: this module runs first under any Python 3 and then moves
the calling script into a virtual environment that holds exactly hub-requirements.txt.
"""

import hashlib
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REQUIREMENTS = os.path.join(HERE, "hub-requirements.txt")
MARKER = "ONDALUX_HUB_VENV"


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "ondalux")


def requirements_digest():
    with open(REQUIREMENTS, "rb") as f:
        text = f.read()
    # The interpreter's version is part of what was installed.
    tag = "%d.%d\n" % sys.version_info[:2]
    return hashlib.sha256(tag.encode() + text).hexdigest()[:16]


def venv_path():
    return os.path.join(cache_root(), "hub-venv-" + requirements_digest())


def enter(script, argv):
    """Re-runs SCRIPT with ARGV inside the pinned environment, building it first if needed.

    Returns only when already running inside it."""
    venv = venv_path()
    if os.environ.get(MARKER) == venv:
        return
    python = os.path.join(venv, "bin", "python")
    complete = os.path.join(venv, ".complete")
    if not os.path.exists(complete):
        # A folder without the marker is what an interrupted install left: start it again.
        shutil.rmtree(venv, ignore_errors=True)
        os.makedirs(os.path.dirname(venv), exist_ok=True)
        print("setting up the Python environment in " + venv + " (once)", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        quiet = [] if os.environ.get("ONDALUX_HUB_VERBOSE") else ["--quiet"]
        result = subprocess.run([python, "-m", "pip", "install", *quiet, "--requirement", REQUIREMENTS])
        if result.returncode != 0:
            sys.exit("installing %s into %s failed" % (REQUIREMENTS, venv))
        with open(complete, "w") as f:
            f.write(requirements_digest() + "\n")
    env = dict(os.environ)
    env[MARKER] = venv
    # The networks run on the CPU; keep torch from probing for devices.
    env.setdefault("CUDA_VISIBLE_DEVICES", "")
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(python, [python, script, *argv], env)
