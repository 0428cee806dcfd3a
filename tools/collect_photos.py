#!/usr/bin/env python3
"""Collects openly licensed real photographs that Debian packages ship, for verify_pack.py.

Usage: tools/collect_photos.py [--out DIR]    (default ${XDG_CACHE_HOME:-~/.cache}/ondalux/photos)

Each photo is taken from the installed package when it is installed, otherwise from the package
file that `apt-get download` fetches into the cache (unpacked there, nothing is installed). The
folder receives the photos and photos.json: for each photo its file name, the package and version
it came from, its path in the package, its licence as the package states it, and its SHA-256.
The photos stay outside the repository.
"""

import argparse
import glob
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_env  # noqa: E402

SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data/"
SCIPY = "/usr/lib/python3/dist-packages/scipy/misc/"
MPL = "/usr/share/matplotlib/mpl-data/sample_data/"

# (package, path in the package, licence as the package's documentation states it)
PHOTOS = [
    ("python3-skimage", SKIMAGE + "astronaut.png", "public domain (NASA)"),
    ("python3-skimage", SKIMAGE + "brick.png", "CC0 (CC0Textures)"),
    ("python3-skimage", SKIMAGE + "camera.png", "CC0 (Lav Varshney)"),
    ("python3-skimage", SKIMAGE + "cell.png", "CC0"),
    ("python3-skimage", SKIMAGE + "chelsea.png", "CC0 (Stefan van der Walt)"),
    ("python3-skimage", SKIMAGE + "clock_motion.png", "public domain (Stefan van der Walt)"),
    ("python3-skimage", SKIMAGE + "coffee.png", "CC0 (Rachel Michetti)"),
    ("python3-skimage", SKIMAGE + "coins.png", "no known copyright restrictions (Brooklyn Museum)"),
    ("python3-skimage", SKIMAGE + "grass.png", "CC0 (CC0Textures)"),
    ("python3-skimage", SKIMAGE + "gravel.png", "CC0 (CC0Textures)"),
    ("python3-skimage", SKIMAGE + "hubble_deep_field.jpg", "public domain (NASA)"),
    ("python3-skimage", SKIMAGE + "ihc.png", "no known copyright restrictions"),
    ("python3-skimage", SKIMAGE + "microaneurysms.png", "CC0"),
    ("python3-skimage", SKIMAGE + "moon.png", "BSD-3-Clause (scikit-image's licence; no other stated)"),
    ("python3-skimage", SKIMAGE + "page.png", "BSD-3-Clause (scikit-image's licence; no other stated)"),
    ("python3-skimage", SKIMAGE + "retina.jpg", "CC0 (Mikael H\u00e4ggstr\u00f6m)"),
    ("python3-skimage", SKIMAGE + "rocket.jpg", "public domain (SpaceX)"),
    ("python3-skimage", SKIMAGE + "text.png", "public domain"),
    ("python3-scipy", SCIPY + "face.dat", "public domain (public-domain-image.com)"),
    ("python3-scipy", SCIPY + "ascent.dat", "public domain (public-domain-image.com)"),
    ("python-matplotlib-data", MPL + "grace_hopper.jpg", "public domain (U.S. Navy)"),
]


def package_version(package, root):
    if root == "/":
        r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else None
    with open(os.path.join(root, "VERSION")) as f:
        return f.read().strip()


def unpacked(package, cache):
    """A folder that holds PACKAGE's files: / when it is installed, else its unpacked .deb."""
    if package_version(package, "/"):
        return "/"
    root = os.path.join(cache, "debs", package)
    if os.path.exists(os.path.join(root, "VERSION")):
        return root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    got = subprocess.run(["apt-get", "download", package], cwd=root, capture_output=True, text=True)
    if got.returncode != 0:
        raise SystemExit("collect_photos: apt-get download %s failed: %s" % (package, got.stderr.strip()))
    deb = glob.glob(os.path.join(root, package + "_*.deb"))[0]
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    version = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True, check=True)
    os.unlink(deb)
    with open(os.path.join(root, "VERSION"), "w") as f:
        f.write(version.stdout.strip() + "\n")
    return root


def dat_to_png(path):
    """scipy's two sample photographs, stored as raw or pickled arrays, as PNG bytes."""
    import bz2
    import pickle
    import numpy as np
    from PIL import Image
    with open(path, "rb") as f:
        raw = f.read()
    if os.path.basename(path) == "face.dat":
        pixels = np.frombuffer(bz2.decompress(raw), dtype=np.uint8).reshape(768, 1024, 3)
    else:
        pixels = np.asarray(pickle.loads(raw), dtype=np.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, format="PNG")
    return out.getvalue()


def collect(out):
    cache = os.path.join(hub_env.cache_root(), "photo-packages")
    os.makedirs(out, exist_ok=True)
    listing = []
    for package, path, licence in PHOTOS:
        root = unpacked(package, cache)
        source = os.path.join(root, path.lstrip("/"))
        name = os.path.basename(path)
        if name.endswith(".dat"):
            name = "scipy-" + name[:-4] + ".png"
            data = dat_to_png(source)
        else:
            with open(source, "rb") as f:
                data = f.read()
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        listing.append({"file": name, "package": package, "version": package_version(package, root),
                        "path": path, "licence": licence, "sha256": hashlib.sha256(data).hexdigest()})
    with open(os.path.join(out, "photos.json"), "w", encoding="utf-8") as f:
        json.dump(listing, f, indent=2, ensure_ascii=False)
        f.write("\n")
    return listing


def main(argv):
    parser = argparse.ArgumentParser(description="Collects openly licensed photographs from Debian packages.")
    parser.add_argument("--out", default=os.path.join(hub_env.cache_root(), "photos"))
    args = parser.parse_args(argv)
    listing = collect(args.out)
    print("%d photos in %s" % (len(listing), args.out))
    return 0


if __name__ == "__main__":
    hub_env.enter(os.path.abspath(__file__), sys.argv[1:])
    sys.exit(main(sys.argv[1:]))
