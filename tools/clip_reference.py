#!/usr/bin/python3
"""Plain reference encoder for the CLIP byte-level BPE tokenizer, used to check the C++ one.

Written directly from the tokenizer rules, favouring clarity over speed: string symbols, a
linear search for the best pair, and the word split done by Unicode categories instead of a
regular-expression engine.

Usage: clip_reference.py TOKENIZER_DIR < texts.json > ids.json
TOKENIZER_DIR holds vocab.json and merges.txt; texts.json is a JSON list of strings; the
output is a JSON list with one list of 76 ids per text.
"""

import json
import os
import re
import sys
import unicodedata

START, END, LENGTH = 49406, 49407, 76

WHITE_SPACE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029,
                   0x202F, 0x205F, 0x3000] + list(range(0x2000, 0x200B)))

# What a numeric reference to 0x80-0x9F denotes (the C1 controls read as Windows-1252).
C1 = {0x80: 0x20AC, 0x82: 0x201A, 0x83: 0x0192, 0x84: 0x201E, 0x85: 0x2026, 0x86: 0x2020,
      0x87: 0x2021, 0x88: 0x02C6, 0x89: 0x2030, 0x8A: 0x0160, 0x8B: 0x2039, 0x8C: 0x0152,
      0x8E: 0x017D, 0x91: 0x2018, 0x92: 0x2019, 0x93: 0x201C, 0x94: 0x201D, 0x95: 0x2022,
      0x96: 0x2013, 0x97: 0x2014, 0x98: 0x02DC, 0x99: 0x2122, 0x9A: 0x0161, 0x9B: 0x203A,
      0x9C: 0x0153, 0x9E: 0x017E, 0x9F: 0x0178}

NAMED = {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "apos": "'"}
REFERENCE = re.compile(r"&(?:#(?:[xX][0-9A-Fa-f]+|[0-9]+)|amp|lt|gt|quot|apos);")


def reference(match):
    body = match.group(0)[1:-1]
    if body in NAMED:
        return NAMED[body]
    number = int(body[2:], 16) if body[1] in "xX" else int(body[1:])
    if number == 0 or number > 0x10FFFF or 0xD800 <= number <= 0xDFFF:
        return "\uFFFD"
    return chr(C1.get(number, number))


def byte_characters():
    kept = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 0
    for b in range(256):
        if b in kept:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def load(directory):
    with open(os.path.join(directory, "vocab.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    with open(os.path.join(directory, "merges.txt"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[0].startswith("#version"):
        lines = lines[1:]
    ranks = {}
    for line in lines:
        parts = line.split()
        if len(parts) == 2 and tuple(parts) not in ranks:
            ranks[tuple(parts)] = len(ranks)
    return vocab, ranks


def lower(text):
    # One code point to one: the simple case mapping.
    return "".join(c.lower()[0] for c in text)


def clean(text):
    text = unicodedata.normalize("NFC", text)
    text = REFERENCE.sub(reference, REFERENCE.sub(reference, text))
    words, current = [], ""
    for c in text:
        if ord(c) in WHITE_SPACE:
            if current:
                words.append(current)
            current = ""
        else:
            current += c
    if current:
        words.append(current)
    return lower(" ".join(words))


# What \s matches in the word pattern (Unicode mode): after the folding above only the space
# itself and U+180E, which the pattern engine counts as horizontal space, can remain.
PATTERN_SPACE = {" ", "\u180e"}


def kind(c):
    if c in PATTERN_SPACE:
        return "space"
    category = unicodedata.category(c)
    if category.startswith("L"):
        return "letter"
    if category.startswith("N"):
        return "number"
    return "other"


def split_words(text):
    words, i = [], 0
    while i < len(text):
        for special in ("<|startoftext|>", "<|endoftext|>", "'s", "'t", "'re", "'ve", "'m", "'ll", "'d"):
            if text.startswith(special, i):
                words.append(special)
                i += len(special)
                break
        else:
            k = kind(text[i])
            if k == "space":
                i += 1
            elif k == "number":
                words.append(text[i])
                i += 1
            else:
                j = i
                while j < len(text) and kind(text[j]) == k:
                    j += 1
                words.append(text[i:j])
                i = j
    return words


def bpe(word, ranks, chars):
    symbols = [chars[b] for b in word.encode("utf-8")]
    symbols[-1] += "</w>"
    while len(symbols) > 1:
        best = None
        for pair in zip(symbols, symbols[1:]):
            if pair in ranks and (best is None or ranks[pair] < ranks[best]):
                best = pair
        if best is None:
            break
        merged, i = [], 0
        while i < len(symbols):
            if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == best:
                merged.append(symbols[i] + symbols[i + 1])
                i += 2
            else:
                merged.append(symbols[i])
                i += 1
        symbols = merged
    return symbols


def encode(text, vocab, ranks, chars):
    ids = [START]
    for word in split_words(clean(text)):
        if len(ids) >= LENGTH - 1:
            break
        if word == "<|startoftext|>":
            ids.append(START)
        elif word == "<|endoftext|>":
            ids.append(END)
        else:
            ids.extend(vocab.get(s, END) for s in bpe(word, ranks, chars))
    n = min(len(ids), LENGTH - 1)
    return ids[:n] + [END] + [0] * (LENGTH - n - 1)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    vocab, ranks = load(sys.argv[1])
    chars = byte_characters()
    texts = json.load(sys.stdin)
    json.dump([encode(t, vocab, ranks, chars) for t in texts], sys.stdout)


if __name__ == "__main__":
    main()
