#!/usr/bin/python3
"""Trains a small SentencePiece BPE model with the settings of a "siglip2" tokenizer.

Usage: sentencepiece_fixture.py OUTPUT_DIR [--vocab-size N] [--texts FILE]

Writes into OUTPUT_DIR (created if missing):
  tokenizer.model  the trained model: BPE, byte fallback, identity normaliser, ids
                   pad 0, eos 1, bos 2, unk 3, and the user-defined symbols of USER_DEFINED
  expected.json    {"texts": [...], "ids": [[...], ...], "marker": [...]}: SentencePiece's own
                   encoding of each text (no padding and no end id added), from FILE (a JSON
                   list of strings) or, without --texts, from SAMPLE_TEXTS; "marker" is the id
                   of the piece U+2581 alone, or its byte-fallback ids when it has no piece

The training corpus is generated here from a fixed seed, so the output is the same on every
run. Needs Debian's python3-sentencepiece (run with /usr/bin/python3).
"""

import argparse
import json
import os
import random
import sys
import tempfile

import sentencepiece as spm

USER_DEFINED = ["<photo>", "ondalux", "on"]

WORDS = """a the of and in on at with by for from under over near beside two three small large
red green blue yellow black white old young happy quiet busy bright dark sunny snowy rainy cat
cats dog dogs bird birds horse child children man woman people family friends car bicycle train
boat house garden street city beach mountain mountains river lake forest field tree trees flower
flowers sky cloud clouds sunset sunrise night morning evening winter summer autumn spring photo
photograph picture portrait landscape close-up view playing running sitting standing walking
sleeping eating looking holding riding smiling table window door kitchen room party birthday
wedding holiday trip museum market bridge tower castle church road path snow water sand grass
stone wall light shadow reflection""".split()

SAMPLE_TEXTS = [
    "a photograph of a cat",
    "A Photograph Of A Cat",
    "two dogs   playing on the  beach",
    " leading and trailing spaces ",
    "tabs\tstay\tas they are\nand line breaks too",
    "<photo> of ondalux on the river",
    "ondaluxon<photo>on",
    "caf\u00e9 na\u00efve \u00e5ngstr\u00f6m",
    "\u6771\u4eac\u30bf\u30ef\u30fc \U0001F431\U0001F389",
    "numbers 12345 and 3.14",
    "punctuation!!! ... ?!",
    "sunsetsunrise mountainsriver",
    "x",
    "\u2581already marked",
    " ".join(["word"] * 80),
    "",
    "   ",
]


def corpus(path, lines=3000):
    rng = random.Random(20240601)
    with open(path, "w", encoding="utf-8") as f:
        for _ in range(lines):
            words = [rng.choice(WORDS) for _ in range(rng.randint(3, 12))]
            if rng.random() < 0.1:
                words.insert(rng.randrange(len(words)), rng.choice(USER_DEFINED))
            if rng.random() < 0.2:
                words.append(str(rng.randint(0, 2025)))
            f.write(" ".join(words) + "\n")


def train(output_dir, vocab_size):
    with tempfile.TemporaryDirectory() as tmp:
        text = os.path.join(tmp, "corpus.txt")
        corpus(text)
        spm.SentencePieceTrainer.train(
            input=text,
            model_prefix=os.path.join(tmp, "m"),
            model_type="bpe",
            vocab_size=vocab_size,
            byte_fallback=True,
            user_defined_symbols=USER_DEFINED,
            normalization_rule_name="identity",
            add_dummy_prefix=True,
            remove_extra_whitespaces=True,
            pad_id=0,
            eos_id=1,
            bos_id=2,
            unk_id=3,
            character_coverage=1.0,
            num_threads=1,
            minloglevel=2,
        )
        with open(os.path.join(tmp, "m.model"), "rb") as f:
            model = f.read()
    with open(os.path.join(output_dir, "tokenizer.model"), "wb") as f:
        f.write(model)
    return model


def main():
    parser = argparse.ArgumentParser(description="Train a small SigLIP 2 style SentencePiece model.")
    parser.add_argument("output_dir")
    parser.add_argument("--vocab-size", type=int, default=600)
    parser.add_argument("--texts", help="JSON list of texts to encode into expected.json")
    args = parser.parse_args()

    os.makedirs(args.output_dir, exist_ok=True)
    model = train(args.output_dir, args.vocab_size)
    texts = SAMPLE_TEXTS
    if args.texts:
        with open(args.texts, encoding="utf-8") as f:
            texts = json.load(f)
    sp = spm.SentencePieceProcessor(model_proto=model)
    ids = [sp.encode(t) for t in texts]
    marker = [sp.piece_to_id("\u2581")]
    if marker[0] == sp.unk_id():
        marker = [sp.piece_to_id("<0x%02X>" % b) for b in "\u2581".encode("utf-8")]
    with open(os.path.join(args.output_dir, "expected.json"), "w", encoding="utf-8") as f:
        json.dump({"texts": texts, "ids": ids, "marker": marker}, f, ensure_ascii=False)


if __name__ == "__main__":
    sys.exit(main())
