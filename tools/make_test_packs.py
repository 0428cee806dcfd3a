#!/usr/bin/python3
"""Builds small, real, signed model packs for tests and local development.

Run with Debian's Python (python3-onnx, python3-numpy, python3-cryptography, python3-sentencepiece):

    /usr/bin/python3 tools/make_test_packs.py --out build/default/test-packs

Writes into OUT, for each pack NAME ("clip", "siglip2", "clip-slow"):
  NAME/      the unpacked pack, laid out like an installed pack folder
  NAME.zip   the same files as an archive
and dev-pack-key.pub, the base64 public key the packs are signed with.

The networks meet the encoder contract (one input, one output "embedding") and are built to be
meaningful for colours. The image network has the front end of a vision transformer, so that a
run costs a few milliseconds like a real encoder's would rather than microseconds: a patch
embedding (a Conv with a 16 x 16 kernel and stride for "clip", 32 x 32 for "siglip2", to 768
channels), a per-patch hidden layer of 768 units with a Relu and a read-out giving each patch its
colour features (red, green, blue, yellow, white, black). Each patch then votes for its colours
(a softmax of the sharpened features), the mean of the votes over all patches is a colour
histogram, and each histogram bin is mapped onto its own direction. A photo that is half red and
half blue therefore lies near both colours, not near purple. The text network gives the tokens of
the colour words vectors along the same directions, so "a photo of something red" lies closest
to red photos. Every other token gets a small vector along a shared base direction, which keeps
every norm above zero. Each token vector then passes a feed-forward block (768 units and a Relu
for 384 kept directions, about a millisecond of work) that keeps its colour and base components
exactly, and the embedding is the mean over the positions.

"clip-slow" differs from "clip" only in its image network, which runs a Loop whose trip count
grows with the colourfulness of the photo (its mean colour features): a grey picture (the encoder
warm-up) passes at once, a strongly coloured one runs for half a minute or more, long enough to
cancel it.
"""

import argparse
import base64
import hashlib
import importlib.util
import json
import os
import shutil
import tempfile
import zipfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
OPSET = 17
IR_VERSION = 8

MODELS = {
    # model id: (dimension, pixels, tokens, scale, offsets)
    "clip": (768, 224, 76, 0.0146016795, (-1.7922626, -1.7520971, -1.4802197)),
    "siglip2": (1152, 384, 64, 0.007843138, (-1.0, -1.0, -1.0)),
}
# The image networks' front end per model id: (patch side, channels of the patch embedding).
PATCHES = {"clip": (16, 768), "siglip2": (32, 768)}

COLOURS = ["red", "green", "blue", "yellow", "white", "black"]
SYNONYMS = {"bright": "white", "dark": "black"}
WORDS = COLOURS + list(SYNONYMS) + [
    "a", "an", "the", "photo", "photograph", "picture", "image", "of", "something", "with", "and",
    "in", "on", "at", "dog", "cat", "sky", "sea", "tree", "flower", "car", "house", "person",
    "beach", "night", "sunset", "snow", "grass", "is", "this", "very", "colour", "color",
]

SOT, EOT = 49406, 49407
COLOUR_WEIGHT = 10.0
OTHER_WEIGHT = 0.05
NOISE = 0.01
TRIP_FACTOR = 5.0e6  # loop iterations per unit of colourfulness in the slow network
SHARPNESS = 8.0  # how decidedly one patch votes for its strongest colour
TEXT_WIDTH = 384  # directions the text networks' feed-forward block keeps


# ---------------------------------------------------------------- directions

def directions(dimension, seed):
    """One unit direction per colour plus a base direction, all mutually orthogonal."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((dimension, len(COLOURS) + 1)))
    dirs = {c: q[:, i].astype(np.float32) for i, c in enumerate(COLOURS)}
    return dirs, q[:, len(COLOURS)].astype(np.float32)


# ---------------------------------------------------------------- byte-level BPE

def tool(name):
    """Another script of this folder, loaded as a module."""
    found = importlib.util.spec_from_file_location(name, os.path.join(HERE, name + ".py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


CLIP = tool("clip_reference")


def byte_table():
    """Byte -> character as the CLIP tokenizer maps it, and the bytes in vocabulary order
    (printable bytes first, which keep their code point)."""
    table = CLIP.byte_characters()
    return table, sorted(range(256), key=lambda b: ord(table[b]))


def train_bpe(words):
    """Greedy BPE over WORDS until each is one symbol; returns the merges in rank order."""
    table, _ = byte_table()
    corpus = []
    for w in words:
        symbols = [table[b] for b in w.encode("utf-8")]
        symbols[-1] += "</w>"
        corpus.append(symbols)
    merges = []
    while True:
        counts = {}
        for symbols in corpus:
            for pair in zip(symbols, symbols[1:]):
                counts[pair] = counts.get(pair, 0) + 1
        if not counts:
            return merges
        best = min(counts, key=lambda p: (-counts[p], p))
        merges.append(best)
        for i, symbols in enumerate(corpus):
            out, k = [], 0
            while k < len(symbols):
                if k + 1 < len(symbols) and (symbols[k], symbols[k + 1]) == best:
                    out.append(symbols[k] + symbols[k + 1])
                    k += 2
                else:
                    out.append(symbols[k])
                    k += 1
            corpus[i] = out


def clip_tokenizer():
    """Returns (vocab dict, merges.txt text)."""
    merges = train_bpe(WORDS)
    _, order = byte_table()
    table, _ = byte_table()
    vocab = {}
    for b in order:
        vocab[table[b]] = len(vocab)
    for b in order:
        vocab[table[b] + "</w>"] = len(vocab)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    vocab["<|startoftext|>"] = SOT
    vocab["<|endoftext|>"] = EOT
    ranks = {pair: i for i, pair in enumerate(merges)}
    for w in WORDS:
        if CLIP.bpe(w, ranks, CLIP.byte_characters()) != [w + "</w>"]:
            raise SystemExit(f"generated merge list does not keep {w!r} whole")
    text = "#version: 0.2\n" + "".join(f"{a} {b}\n" for a, b in merges)
    return vocab, text


# ---------------------------------------------------------------- networks

def model(graph):
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="ondalux-test-packs")
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m)
    return m.SerializeToString()


def colour_features(scale, offsets):
    """Affine map from the three channel means of the network input to the colour features."""
    inv = 1.0 / (255.0 * scale)
    to_rgb = np.diag([inv] * 3)                   # rgb = mean @ to_rgb + shift, in 0..1
    shift = -np.array(offsets) * inv
    third = 1.0 / 3.0
    w = np.array([
        [1.0, -0.5, -0.5],       # red
        [-0.5, 1.0, -0.5],       # green
        [-0.5, -0.5, 1.0],       # blue
        [0.5, 0.5, -1.0],        # yellow
        [third, third, third],   # white
        [-third, -third, -third],  # black
    ])
    u = np.array([0, 0, 0, 0, -0.5, 0.5])
    a = to_rgb @ w.T
    c = shift @ w.T + u
    return a.astype(np.float32), c.astype(np.float32)


def patch_layers(scale, offsets, patch, width, seed):
    """The weights of the patch embedding and the per-patch colour head.

    The patch embedding (a Conv with a PATCH x PATCH kernel and the same stride to WIDTH
    channels) writes each patch's three channel means along three orthonormal random directions
    of its WIDTH channels. The hidden layer reads them back and gives each of its WIDTH units,
    with a positive gain of its own, the pre-activation of one colour feature (red, green, blue,
    yellow, white, black), so that after the Relu the read-out layer, which averages each
    colour's units, yields exactly that patch's colour features."""
    rng = np.random.default_rng(seed)
    a, c = colour_features(scale, offsets)
    q, _ = np.linalg.qr(rng.standard_normal((width, 3)))
    embed = np.repeat(np.repeat((q / (patch * patch))[:, :, None, None], patch, 2), patch, 3)
    colour = np.arange(width) % len(COLOURS)
    gain = rng.uniform(0.5, 1.5, width)
    spread = np.zeros((len(COLOURS), width))
    spread[colour, np.arange(width)] = gain
    hidden_weight = q @ a.astype(np.float64) @ spread
    hidden_bias = c.astype(np.float64) @ spread
    readout = np.zeros((width, len(COLOURS)))
    readout[np.arange(width), colour] = 1.0 / (gain * np.bincount(colour)[colour])
    return [
        numpy_helper.from_array(embed.astype(np.float32), "patch_weight"),
        numpy_helper.from_array(hidden_weight.astype(np.float32), "hidden_weight"),
        numpy_helper.from_array(hidden_bias.astype(np.float32), "hidden_bias"),
        numpy_helper.from_array(readout.astype(np.float32), "readout"),
    ]


def image_network(dimension, pixels, scale, offsets, dirs, base, patch, width, slow=False):
    patches = (pixels // patch) ** 2
    d = np.stack([dirs[k] for k in COLOURS]).astype(np.float32)
    init = patch_layers(scale, offsets, patch, width, seed=dimension) + [
        numpy_helper.from_array(np.array([1, width, patches], np.int64), "tokens_shape"),
        numpy_helper.from_array(np.array(SHARPNESS, np.float32), "sharpness"),
        numpy_helper.from_array(d, "directions"),
        numpy_helper.from_array((0.1 * base).astype(np.float32), "base"),
    ]
    nodes = [
        helper.make_node("Conv", ["pixels", "patch_weight"], ["patch_grid"], kernel_shape=[patch, patch],
                         strides=[patch, patch]),
        helper.make_node("Reshape", ["patch_grid", "tokens_shape"], ["channels_by_patch"]),
        helper.make_node("Transpose", ["channels_by_patch"], ["tokens"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["tokens", "hidden_weight"], ["hidden_linear"]),
        helper.make_node("Add", ["hidden_linear", "hidden_bias"], ["hidden_shifted"]),
        helper.make_node("Relu", ["hidden_shifted"], ["hidden"]),
        helper.make_node("MatMul", ["hidden", "readout"], ["features"]),
        # Each patch votes for its colours; the mean of the votes is a soft colour histogram.
        helper.make_node("Mul", ["features", "sharpness"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["votes"], axis=-1),
        helper.make_node("ReduceMean", ["votes"], ["histogram"], axes=[1], keepdims=0),
    ]
    histogram = "histogram"
    if slow:
        # Trip count = colourfulness (mean red+green+blue+yellow feature) times a large factor.
        init += [
            numpy_helper.from_array(np.array([0], np.int64), "chroma_start"),
            numpy_helper.from_array(np.array([4], np.int64), "chroma_end"),
            numpy_helper.from_array(np.array([1], np.int64), "chroma_axis"),
            numpy_helper.from_array(np.array(TRIP_FACTOR, np.float32), "trip_factor"),
            numpy_helper.from_array(np.array([], np.int64), "scalar_shape"),
            numpy_helper.from_array(np.array(True), "keep_going"),
            numpy_helper.from_array(np.array(0.0, np.float32), "zero"),
        ]
        nodes += [
            helper.make_node("ReduceMean", ["features"], ["mean_features"], axes=[1], keepdims=0),
            helper.make_node("Slice", ["mean_features", "chroma_start", "chroma_end", "chroma_axis"], ["chroma"]),
            helper.make_node("ReduceSum", ["chroma"], ["chroma_sum"], keepdims=0),
            helper.make_node("Mul", ["chroma_sum", "trip_factor"], ["trips_float"]),
            helper.make_node("Cast", ["trips_float"], ["trips_vector"], to=TensorProto.INT64),
            helper.make_node("Reshape", ["trips_vector", "scalar_shape"], ["trips"]),
        ]
        body = helper.make_graph(
            [
                helper.make_node("Identity", ["cond_in"], ["cond_out"]),
                # Depends on the iteration number, so no optimiser can drop the loop.
                helper.make_node("Cast", ["iteration"], ["iteration_float"], to=TensorProto.FLOAT),
                helper.make_node("Mul", ["iteration_float", "zero"], ["nothing"]),
                helper.make_node("Add", ["carried_in", "nothing"], ["carried_out"]),
            ],
            "slow_body",
            [
                helper.make_tensor_value_info("iteration", TensorProto.INT64, []),
                helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
                helper.make_tensor_value_info("carried_in", TensorProto.FLOAT, [1, len(COLOURS)]),
            ],
            [
                helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
                helper.make_tensor_value_info("carried_out", TensorProto.FLOAT, [1, len(COLOURS)]),
            ],
        )
        nodes.append(helper.make_node("Loop", ["trips", "keep_going", "histogram"], ["histogram_slow"], body=body))
        histogram = "histogram_slow"
    nodes += [
        helper.make_node("MatMul", [histogram, "directions"], ["directed"]),
        helper.make_node("Add", ["directed", "base"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "image",
        [helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, pixels, pixels])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dimension])],
        init,
    )
    return model(graph)


def text_network(dimension, tokens, table, dirs, base, width, seed):
    """Embedding table lookup (ids past the table share its last row), a per-token feed-forward
    block and a mean over positions.

    The block projects each token vector onto WIDTH orthonormal directions, among them every
    colour direction and the base direction, splits each coordinate into its positive and negative
    part (a Relu over 2 x WIDTH units) and maps both back: the token vector comes out projected
    onto those directions, so every colour and base component passes exactly."""
    last = table.shape[0] - 1
    rng = np.random.default_rng(seed)
    kept = np.stack([dirs[c] for c in COLOURS] + [base], axis=1).astype(np.float64)
    q, _ = np.linalg.qr(np.concatenate([kept, rng.standard_normal((dimension, width - kept.shape[1]))], axis=1))
    graph = helper.make_graph(
        [
            helper.make_node("Min", ["input_ids", "last_row"], ["rows"]),
            helper.make_node("Gather", ["table", "rows"], ["vectors"], axis=0),
            helper.make_node("MatMul", ["vectors", "split_weight"], ["split_linear"]),
            helper.make_node("Relu", ["split_linear"], ["parts"]),
            helper.make_node("MatMul", ["parts", "merge_weight"], ["projected"]),
            helper.make_node("ReduceMean", ["projected"], ["embedding"], axes=[1], keepdims=0),
        ],
        "text",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, tokens])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dimension])],
        [
            numpy_helper.from_array(table.astype(np.float32), "table"),
            numpy_helper.from_array(np.array(last, np.int64), "last_row"),
            numpy_helper.from_array(np.concatenate([q, -q], axis=1).astype(np.float32), "split_weight"),
            numpy_helper.from_array(np.concatenate([q.T, -q.T], axis=0).astype(np.float32), "merge_weight"),
        ],
    )
    return model(graph)


def token_table(rows, dimension, colour_ids, pad_id, special_ids, dirs, base, seed):
    """Rows for every id: colour tokens along their colour, others small along the base."""
    rng = np.random.default_rng(seed)
    table = OTHER_WEIGHT * base[None, :] + NOISE * rng.standard_normal((rows, dimension))
    for i in special_ids:
        table[i] = 0.4 * OTHER_WEIGHT * base
    for i, colour in colour_ids.items():
        table[i] = COLOUR_WEIGHT * dirs[colour]
    table[pad_id] = 0  # padding must not dilute the mean
    return table.astype(np.float32)


# ---------------------------------------------------------------- SentencePiece

def sentencepiece_model(work):
    """A small SentencePiece model from the shared fixture trainer, as bytes. With 700 pieces
    every colour word and synonym is a piece of its own (with 600, "blue" and "green" are not)."""
    return tool("sentencepiece_fixture").train(work, 700)


def piece_ids(model_bytes, words):
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_proto=model_bytes)
    ids = {}
    for w, colour in words.items():
        piece = "\u2581" + w
        i = sp.piece_to_id(piece)
        if i == sp.unk_id() or sp.id_to_piece(i) != piece:
            raise SystemExit(f"the SentencePiece model has no piece {piece!r}")
        ids[i] = colour
    return ids, sp.get_piece_size()


# ---------------------------------------------------------------- packs

LICENSE = """Test model pack for Ondalux.

The networks and tokenizer files of this pack were generated by tools/make_test_packs.py from
fixed random seeds. They carry no learned weights and may be used, copied and changed freely.
"""

NOTICE = """This pack is a synthetic fixture for tests and development of Ondalux.
It is signed with the development key, which release builds do not trust.
"""


def provenance(name):
    return json.dumps({
        "name": name,
        "source": "generated by tools/make_test_packs.py",
        "networks": "synthetic colour networks built with the onnx Python package",
        "opset": OPSET,
    }, indent=2, sort_keys=True) + "\n"


def sign(key, members, model_id):
    manifest = {
        "schema": 1,
        "model": model_id,
        "files": {name: {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
                  for name, data in sorted(members.items())},
    }
    text = (json.dumps(manifest, indent=2, sort_keys=True) + "\n").encode()
    signature = (base64.b64encode(key.sign(text)).decode() + "\n").encode()
    return text, signature


def write_pack(out, name, files):
    folder = os.path.join(out, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder, mode=0o700)
    for member, data in files.items():
        with open(os.path.join(folder, member), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(folder, member), 0o600)
    archive = os.path.join(out, name + ".zip")
    partial = archive + ".partial"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
        for member in sorted(files):
            info = zipfile.ZipInfo(member, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = 0o100600 << 16
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, files[member])
    os.replace(partial, archive)


def build(out, key, work):
    clip_dim, clip_px, clip_tok, clip_scale, clip_off = MODELS["clip"]
    dirs, base = directions(clip_dim, seed=1)
    vocab, merges = clip_tokenizer()
    colour_ids = {vocab[w + "</w>"]: SYNONYMS.get(w, w) for w in COLOURS + list(SYNONYMS)}
    rows = max(v for v in vocab.values() if v < SOT) + 2  # the last row serves both special ids
    table = token_table(rows, clip_dim, colour_ids, 0, [rows - 1], dirs, base, seed=2)
    clip_text = text_network(clip_dim, clip_tok, table, dirs, base, TEXT_WIDTH, seed=5)
    common = {
        "vocab.json": (json.dumps(vocab, ensure_ascii=False, indent=1) + "\n").encode(),
        "merges.txt": merges.encode(),
        "text.onnx": clip_text,
        "LICENSE.txt": LICENSE.encode(),
        "NOTICE.txt": NOTICE.encode(),
    }
    for name, slow in (("clip", False), ("clip-slow", True)):
        files = dict(common)
        files["image.onnx"] = image_network(clip_dim, clip_px, clip_scale, clip_off, dirs, base, *PATCHES["clip"],
                                            slow=slow)
        files["provenance.json"] = provenance(name).encode()
        files["manifest.json"], files["manifest.sig"] = sign(key, files, "clip")
        write_pack(out, name, files)

    sig_dim, sig_px, sig_tok, sig_scale, sig_off = MODELS["siglip2"]
    dirs, base = directions(sig_dim, seed=3)
    sp_model = sentencepiece_model(work)
    colour_ids, pieces = piece_ids(sp_model, {**{c: c for c in COLOURS}, **SYNONYMS})
    # SentencePiece fixtures put pad at 0 and end-of-sequence at 1.
    table = token_table(pieces, sig_dim, colour_ids, 0, [1], dirs, base, seed=4)
    files = {
        "tokenizer.model": sp_model,
        "text.onnx": text_network(sig_dim, sig_tok, table, dirs, base, TEXT_WIDTH, seed=6),
        "image.onnx": image_network(sig_dim, sig_px, sig_scale, sig_off, dirs, base, *PATCHES["siglip2"]),
        "provenance.json": provenance("siglip2").encode(),
        "LICENSE.txt": LICENSE.encode(),
        "NOTICE.txt": NOTICE.encode(),
    }
    files["manifest.json"], files["manifest.sig"] = sign(key, files, "siglip2")
    write_pack(out, "siglip2", files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder that receives the packs")
    parser.add_argument("--key", default=os.path.join(HERE, "dev-pack-key.pem"), help="Ed25519 private key (PEM)")
    args = parser.parse_args()

    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        build(args.out, key, work)
    with open(os.path.join(args.out, "dev-pack-key.pub"), "w") as f:
        f.write(base64.b64encode(raw).decode() + "\n")


if __name__ == "__main__":
    main()
