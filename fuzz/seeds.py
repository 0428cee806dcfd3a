#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets that read packs, tokenizer tables and category
definitions: one folder per target under OUT.

Run with Debian's Python (python3-onnx, python3-numpy, python3-cryptography,
python3-sentencepiece), as the build does:

    /usr/bin/python3 fuzz/seeds.py --out build/default/fuzz-seeds

The packs are made by tools/make_test_packs.py's own signing and archive code with the development
key, so that a seed passes every check an install makes; their networks are stand-in bytes
(installing never loads them), which keeps each archive a few kilobytes.
"""

import argparse
import importlib.util
import json
import os
import shutil
import tempfile
import zipfile

from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(os.path.dirname(HERE), "tools")


def tool(name):
    found = importlib.util.spec_from_file_location(name, os.path.join(TOOLS, name + ".py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def pack_members(packs, work):
    """The members of a "clip" and a "siglip2" pack, with small stand-in networks."""
    vocab, merges = packs.clip_tokenizer()
    common = {
        "text.onnx": b"\x08\x08text network",
        "image.onnx": b"\x08\x08image network",
        "LICENSE.txt": packs.LICENSE.encode(),
        "NOTICE.txt": packs.NOTICE.encode(),
    }
    clip = dict(common, **{
        "vocab.json": (json.dumps(vocab, ensure_ascii=False, indent=1) + "\n").encode(),
        "merges.txt": merges.encode(),
        "provenance.json": packs.provenance("clip").encode(),
    })
    siglip = dict(common, **{
        "tokenizer.model": packs.sentencepiece_model(work),
        "provenance.json": packs.provenance("siglip2").encode(),
    })
    return {"clip": clip, "siglip2": siglip}, vocab, merges


def stored_archive(path, files):
    """The same members without compression, in the order a hand-made archive may have."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for member in reversed(sorted(files)):
            info = zipfile.ZipInfo(member, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = 0o100600 << 16
            info.create_system = 3
            z.writestr(info, files[member])


def definitions():
    entry = "  - name: {}\n    query: {}\n    maxDistance: {}\n"
    return {
        "plain.yaml": "categories:\n" + entry.format("cats", "a photo of a cat", "1.25")
        + entry.format("dogs", "a photo of a dog, puppy, or hound", "1.3"),
        "quoted.yaml": "categories:\n" + entry.format('"sea: and sky"', "'a photo of the sea'", "1.404")
        + entry.format("Café", "a photo of a café ☕", "1"),
        "flow.yaml": "categories: [{name: trees, query: a photo of a tree, maxDistance: 1.28}]\n",
        "anchors.yaml": "categories:\n  - &first\n    name: snow\n    query: a photo of snow\n    maxDistance: 1.2\n"
        "  - {name: sunset, query: \"a photo of a sunset\", maxDistance: 0.9}\n",
        "block.yaml": "---\ncategories:\n  - name: >-\n      night\n    query: |\n      a photo at night\n"
        "    maxDistance: 1.5e0\n...\n",
    }


def transfer_archives():
    cat = '{"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","name":"Cars","query":"cars","clip":1.25,"siglip":1.5,' \
        '"count":1,"examples":null,"images":[{"name":"a.jpg","data":"AP8Q"}]}'
    photo = '{"id":"00000000-0000-4000-8000-000000000001","name":"a.jpg","relative":"trip/a.jpg","sha256":"ab",' \
        '"category":"7c9e6679-7425-40de-944b-e07fc1f90ae7","manual":true,"processed":7}'
    return {
        "full.json": '{"schema":1,"categories":[' + cat + '],"photos":[' + photo + '],"albums":[{"name":"Trip",'
        '"photos":["00000000-0000-4000-8000-000000000001","x"]}],"history":[{"id":"h","text":"red","at":3}]}',
        "empty.json": '{"schema":1,"categories":[],"photos":[],"albums":[],"history":[]}',
        "unknown-keys.json": '{"schema":1,"later":{"a":[1,2,{"b":null}]},"photos":[{"id":"p","x":[]}]}',
        "repeated.json": '{"schema":1,"photos":[' + photo + '],"photos":null,"schema":2}',
        "wrong-types.json": '{"schema":"1","photos":{},"albums":[{"photos":[5]}]}',
        "trailing.json": '{"schema":1} {}',
    }


def texts():
    return {
        "plain": "a photo of something red",
        "mixed": "A Photo of THE sea's 2 dogs, and a cat!!  \t\n",
        "unicode": "Fotografía de un café ☕ — 東京の夜 🌃 naïve",
        "contractions": "it's they're we've I'd you'll she's 'quoted'",
        "long": " ".join(["the very bright colour of this house"] * 20),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder that receives one corpus per fuzz target")
    parser.add_argument("--key", default=os.path.join(TOOLS, "dev-pack-key.pem"), help="Ed25519 private key (PEM)")
    args = parser.parse_args()

    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    packs = tool("make_test_packs")
    out = args.out
    for name in ("fuzz_pack_archive", "fuzz_pack_manifest", "fuzz_definitions", "fuzz_clip_tables",
                 "fuzz_clip_text", "fuzz_siglip_model", "fuzz_transfer_archive"):
        shutil.rmtree(os.path.join(out, name), ignore_errors=True)

    with tempfile.TemporaryDirectory() as work:
        members, vocab, merges = pack_members(packs, work)
        for model, files in members.items():
            files["manifest.json"], files["manifest.sig"] = packs.sign(key, files, model)
            packs.write_pack(work, model, files)
            archives = os.path.join(out, "fuzz_pack_archive")
            os.makedirs(archives, exist_ok=True)
            shutil.copy(os.path.join(work, model + ".zip"), os.path.join(archives, model + ".zip"))
            stored_archive(os.path.join(archives, model + "-stored.zip"), files)
            # The manifest target signs what follows a first byte other than 0 itself.
            write(os.path.join(out, "fuzz_pack_manifest"), model + ".json", b"\x01" + files["manifest.json"])
            write(os.path.join(out, "fuzz_pack_manifest"), model + "-unsigned.json", b"\x00" + files["manifest.json"])
        write(os.path.join(out, "fuzz_siglip_model"), "tokenizer.model", members["siglip2"]["tokenizer.model"])

    tables = json.dumps(vocab, ensure_ascii=False).encode()
    write(os.path.join(out, "fuzz_clip_tables"), "tables", tables + b"\0" + merges.encode())
    # Without a NUL byte the input is a merge list for a fixed vocabulary.
    write(os.path.join(out, "fuzz_clip_tables"), "merges-only", "#version: 0.2\na b</w>\n")
    for name, text in definitions().items():
        write(os.path.join(out, "fuzz_definitions"), name, text)
    for name, text in transfer_archives().items():
        write(os.path.join(out, "fuzz_transfer_archive"), name, text)
    for name, text in texts().items():
        write(os.path.join(out, "fuzz_clip_text"), name, text)


if __name__ == "__main__":
    main()
