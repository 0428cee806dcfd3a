#!/usr/bin/env python3
"""Proves an exported model pack against the model's reference implementation (transformers).

Usage:

    tools/verify_pack.py EXPORT_DIR [--pack ARCHIVE [--key BASE64]] [--pack-tool PATH]
                         [--photos DIR]... [--report FILE.json]
    tools/verify_pack.py --tokenizer MODEL FOLDER [--report FILE.json]

The second form compares only the token ids, against transformers' own tokenizer class built
from MODEL's tokenizer files in FOLDER (for a tokenizer whose model the hub does not serve).

EXPORT_DIR is a folder written by hub_pack.py (its provenance.json names the repository and
commit; the reference is loaded from the same download). Runs in hub_pack.py's pinned
environment. Checks, on the same inputs:

  tokens      the program's token ids (`ondalux-pack tokenize --model`) against the reference
              tokenizer's for every text of verify_texts.py; a text longer than the program reads
              is compared with the reference's ids cut by the program's rule (clip: the start id,
              at most 74 text ids, then 49407; siglip2: 63 ids, then 1; zeros after). Every
              difference is listed.
  text        cosine between the reference text network and text.onnx (onnxruntime), both fed
              the program's ids; must be at least 0.9999 for every text.
  image       cosine between the reference image network and image.onnx on the reference
              processor's tensor of each photo; at least 0.9999 for every photo, 20 photos at least.
  preprocess  per photo, the cosine between image.onnx on the program's own tensor
              (`ondalux-pack pixels --model`: squeezed with Lanczos-3, the program's scale and
              offsets) and the reference network on the reference processor's tensor: a figure,
              not a pass mark.
  pack        with --pack, the signed archive verifies with `ondalux-pack verify` and the
              program's own encoder (`ondalux-pack embed`) agrees with onnxruntime here.

Photos: those tools/collect_photos.py gathers from Debian packages, plus /work/shared/photos
style folders given with --photos (a photo with the same bytes is used once).
The exit status is 1 when a pass mark is missed.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_env  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
COSINE = 0.9999
MIN_PHOTOS = 20
MIN_TEXTS = 200

# The program's framing of the text ids: (start id or None, most text ids, end id, length).
FRAMING = {"clip": (49406, 74, 49407, 76), "siglip2": (None, 63, 1, 64)}
PHOTO_TYPES = (".png", ".jpg", ".jpeg", ".webp", ".bmp", ".tif", ".tiff")


# ---------------------------------------------------------------- pure parts

def frame(model_id, text_ids):
    """The ids the program feeds for a text whose reference tokens (without special ids) are
    TEXT_IDS: cut to the most it reads, framed and padded with zeros."""
    start, most, end, length = FRAMING[model_id]
    ids = ([start] if start is not None else []) + list(text_ids[:most]) + [end]
    return ids + [0] * (length - len(ids))


def over_long(model_id, text_ids):
    return len(text_ids) > FRAMING[model_id][1]


def differences(product, expected):
    """The positions where two id lists differ, as (position, product id, expected id)."""
    n = max(len(product), len(expected))
    return [(i, product[i] if i < len(product) else None, expected[i] if i < len(expected) else None)
            for i in range(n) if (product[i] if i < len(product) else None) != (expected[i] if i < len(expected) else None)]


def cosine(a, b):
    import numpy as np
    a = np.asarray(a, dtype=np.float64).ravel()
    b = np.asarray(b, dtype=np.float64).ravel()
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


# ---------------------------------------------------------------- the program

def run_tool(tool, args, stdin=""):
    r = subprocess.run([tool, *args], input=stdin, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("verify_pack: %s %s failed: %s" % (tool, " ".join(args[:3]), r.stderr.strip()))
    return r.stdout


def product_ids(tool, model_id, folder, texts):
    out = []
    # In slices, to stay far below the limit on command-line length. The tool reads "-" as
    # "the lines of standard input", so that text goes in as a line.
    for i in range(0, len(texts), 50):
        part = texts[i:i + 50]
        stdin = "".join(t + "\n" for t in part if t == "-")
        lines = run_tool(tool, ["tokenize", "--model", model_id, folder, "--", *part], stdin).splitlines()
        out += [json.loads(line) for line in lines]
    if len(out) != len(texts):
        raise SystemExit("verify_pack: the pack tool printed %d id lists for %d texts" % (len(out), len(texts)))
    return out


def product_pixels(tool, model_id, pixels, photo):
    import numpy as np
    values = json.loads(run_tool(tool, ["pixels", "--model", model_id, "--size", str(pixels), "--image", photo]))
    return np.asarray(values, dtype=np.float32).reshape(1, 3, pixels, pixels)


# ---------------------------------------------------------------- the reference

class ReferenceTokenizer:
    def __init__(self, tokenizer):
        self.tokenizer = tokenizer

    def text_ids(self, text):
        return self.tokenizer(text, add_special_tokens=False)["input_ids"]

    def framed(self, text):
        return self.tokenizer(text)["input_ids"]


class Reference(ReferenceTokenizer):
    def __init__(self, source):
        import torch
        from transformers import AutoImageProcessor, AutoModel, AutoTokenizer
        super().__init__(AutoTokenizer.from_pretrained(source))
        self.torch = torch
        # As many threads as the program's encoder; more only fight on a shared machine.
        torch.set_num_threads(4)
        self.model = AutoModel.from_pretrained(source, dtype=torch.float32).eval()
        self.processor = AutoImageProcessor.from_pretrained(source)

    @staticmethod
    def _tensor(out):
        return out if hasattr(out, "detach") else out.pooler_output

    def text(self, ids):
        """One embedding per row of IDS."""
        with self.torch.no_grad():
            t = self.torch.tensor(ids, dtype=self.torch.int64)
            return self._tensor(self.model.get_text_features(input_ids=t)).numpy()

    def pixels(self, photo):
        from PIL import Image
        with Image.open(photo) as im:
            return self.processor(images=im.convert("RGB"), return_tensors="np")["pixel_values"]

    def image(self, pixels):
        with self.torch.no_grad():
            t = self.torch.from_numpy(pixels)
            return self._tensor(self.model.get_image_features(pixel_values=t)).numpy()


class Exported:
    def __init__(self, folder):
        import onnxruntime as ort
        options = ort.SessionOptions()
        options.intra_op_num_threads = 4
        self.text_session = ort.InferenceSession(os.path.join(folder, "text.onnx"), options,
                                                 providers=["CPUExecutionProvider"])
        self.image_session = ort.InferenceSession(os.path.join(folder, "image.onnx"), options,
                                                  providers=["CPUExecutionProvider"])

    def text(self, ids):
        import numpy as np
        return self.text_session.run(["embedding"], {"input_ids": np.asarray([ids], dtype=np.int64)})[0]

    def image(self, pixels):
        return self.image_session.run(["embedding"], {"pixels": pixels})[0]


# ---------------------------------------------------------------- checks

def photos(folders):
    import collect_photos
    listing = collect_photos.collect(os.path.join(hub_env.cache_root(), "photos"))
    found, seen = [], set()
    for entry in listing:
        path = os.path.join(hub_env.cache_root(), "photos", entry["file"])
        seen.add(entry["sha256"])
        found.append({"path": path, "source": "%s %s %s" % (entry["package"], entry["version"], entry["path"]),
                      "licence": entry["licence"]})
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if not name.lower().endswith(PHOTO_TYPES):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if digest not in seen:
                seen.add(digest)
                found.append({"path": path, "source": path, "licence": "see " + folder})
    return found


def check_tokens(tool, model_id, folder, reference, texts):
    product = product_ids(tool, model_id, folder, texts)
    listed, framing, long_count = [], [], 0
    start, most, end, _ = FRAMING[model_id]
    for text, got in zip(texts, product):
        ids = reference.text_ids(text)
        long_text = over_long(model_id, ids)
        long_count += long_text
        expected = frame(model_id, ids)
        diff = differences(got, expected)
        if diff:
            listed.append({"text": text, "over_long": long_text, "product": got, "reference": expected,
                           "positions": diff})
        # The reference's own special ids must frame the text as the program does.
        own = reference.framed(text)
        wanted = ([start] if start is not None else []) + ids + [end]
        if own != wanted:
            framing.append({"text": text, "reference": own})
    return product, {"texts": len(texts), "over_long": long_count, "identical": len(texts) - len(listed),
                     "differences": listed, "framing_differences": framing}


def check_text(reference, exported, product):
    figures, refs, ours = [], [], []
    for i in range(0, len(product), 32):
        batch = product[i:i + 32]
        for ids, ref in zip(batch, reference.text(batch)):
            refs.append(ref)
            ours.append(exported.text(ids))
            figures.append(cosine(ref, ours[-1]))
    # For scale: the same cosine between each text and the next one.
    others = [cosine(refs[i], ours[i + 1]) for i in range(len(refs) - 1)]
    return {"texts": len(figures), "min": min(figures), "mean": sum(figures) / len(figures),
            "neighbour_mean": sum(others) / len(others)}


# The program's byte-to-value mapping: (scale, offsets), as the pack tool applies it.
NORMALISATION = {"clip": (0.0146016795, (-1.7922626, -1.7520971, -1.4802197)), "siglip2": (0.007843138, (-1.0, -1.0, -1.0))}


def lanczos_pixels(model_id, pixels, photo):
    """The photo squeezed with Pillow's Lanczos-3 filter and mapped as the program maps bytes: a
    second, independent reading of the program's preprocessing."""
    import numpy as np
    from PIL import Image
    scale, offsets = NORMALISATION[model_id]
    with Image.open(photo) as im:
        square = np.asarray(im.convert("RGB").resize((pixels, pixels), Image.LANCZOS), dtype=np.float32)
    planes = square.transpose(2, 0, 1) * np.float32(scale) + np.asarray(offsets, np.float32).reshape(3, 1, 1)
    return planes[np.newaxis].astype(np.float32)


def check_images(tool, model_id, pixels, reference, exported, photo_list):
    rows = []
    import numpy as np
    previous = None
    for n, p in enumerate(photo_list):
        print("photo %d of %d: %s" % (n + 1, len(photo_list), os.path.basename(p["path"])), file=sys.stderr)
        ref_pixels = reference.pixels(p["path"])
        ref_embedding = reference.image(ref_pixels)
        ours = product_pixels(tool, model_id, pixels, p["path"])
        ours_embedding = exported.image(ours)
        lanczos = lanczos_pixels(model_id, pixels, p["path"])
        rows.append({
            "photo": os.path.basename(p["path"]),
            "source": p["source"],
            "licence": p["licence"],
            "same_tensor": cosine(ref_embedding, exported.image(ref_pixels)),
            "own_preprocessing": cosine(ref_embedding, ours_embedding),
            "tensor_mean_abs_difference": float(np.abs(ours - ref_pixels).mean()),
            "pillow_lanczos": cosine(exported.image(lanczos), ours_embedding),
            "pillow_lanczos_tensor_mean_abs_difference": float(np.abs(ours - lanczos).mean()),
            # For scale: the reference embedding of the previous photo against this one's.
            "previous_photo": cosine(previous, ours_embedding) if previous is not None else None,
        })
        previous = ref_embedding
    return rows


def check_pack(tool, key, archive, exported, product, texts, photo_list, model_id, pixels):
    prefix = ["--key", key] if key else []
    identity = json.loads(run_tool(tool, prefix + ["verify", archive]))
    out = {"identity": identity, "text": [], "image": []}
    for text, ids in list(zip(texts, product))[:3]:
        ours = json.loads(run_tool(tool, prefix + ["embed", archive, "--text", text]))
        out["text"].append(cosine(ours, exported.text(ids)))
    for p in photo_list[:2]:
        ours = json.loads(run_tool(tool, prefix + ["embed", archive, "--image", p["path"]]))
        out["image"].append(cosine(ours, exported.image(product_pixels(tool, model_id, pixels, p["path"]))))
    return out


def print_tokens(tokens):
    print("tokens: %d of %d texts identical (%d over-long, compared cut by the program's rule)"
          % (tokens["identical"], tokens["texts"], tokens["over_long"]))
    for d in tokens["differences"]:
        print("  differs: %s%s" % (json.dumps(d["text"], ensure_ascii=False)[:100], " (over-long)" if d["over_long"] else ""))
        print("    at (position, program, reference): %s" % d["positions"][:8])
    for d in tokens["framing_differences"]:
        print("  reference frames %s as %s" % (json.dumps(d["text"], ensure_ascii=False)[:60], d["reference"][:8]))


def tokenizer_only(args):
    """Token ids alone, against transformers' tokenizer made from the same files."""
    import verify_texts
    from transformers import CLIPTokenizer, GemmaTokenizer
    model_id, folder = args.tokenizer
    if model_id == "clip":
        reference = CLIPTokenizer.from_pretrained(folder)
    elif model_id == "siglip2":
        reference = GemmaTokenizer.from_pretrained(folder, add_bos_token=False, add_eos_token=True)
    else:
        raise SystemExit("verify_pack: --tokenizer takes clip or siglip2")
    print("tokenizer of %s in %s against transformers' %s" % (model_id, folder, type(reference).__name__))
    texts = verify_texts.texts()
    _, tokens = check_tokens(args.pack_tool, model_id, folder, ReferenceTokenizer(reference), texts)
    print_tokens(tokens)
    if args.report:
        with open(args.report, "w", encoding="utf-8") as f:
            json.dump({"model": model_id, "tokenizer": type(reference).__name__, "tokens": tokens}, f, indent=2,
                      ensure_ascii=False)
            f.write("\n")
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="Proves an exported pack against the reference implementation.")
    parser.add_argument("export", nargs="?", help="a folder written by hub_pack.py")
    parser.add_argument("--tokenizer", nargs=2, metavar=("MODEL", "FOLDER"),
                        help="compare only the token ids of MODEL's tokenizer files in FOLDER")
    parser.add_argument("--pack", help="the signed archive made from it")
    parser.add_argument("--key", help="base64 public key the archive is signed with (default: the build's)")
    parser.add_argument("--pack-tool", default=os.path.join(ROOT, "build", "default", "ondalux-pack"))
    parser.add_argument("--photos", action="append", default=[], help="another folder of photos")
    parser.add_argument("--report", help="write every figure as JSON to this file")
    args = parser.parse_args(argv)
    if args.tokenizer:
        return tokenizer_only(args)
    if not args.export:
        parser.error("an export folder or --tokenizer is required")

    import verify_texts
    import hub_pack
    with open(os.path.join(args.export, "provenance.json"), encoding="utf-8") as f:
        provenance = json.load(f)
    model_id, repo, revision = provenance["model"], provenance["repository"], provenance["revision"]
    pixels = provenance["export"]["pixels"]
    try:
        info = hub_pack.resolve(repo, revision)
        source, _ = hub_pack.download(repo, info)
    except hub_pack.Refused as e:
        print(e, file=sys.stderr)
        return 1
    print("verifying %s (%s at %s, %d px)" % (args.export, repo, revision, pixels))
    reference = Reference(source)
    exported = Exported(args.export)
    texts = verify_texts.texts()
    photo_list = photos(args.photos)

    print("%d texts, %d photos" % (len(texts), len(photo_list)), file=sys.stderr)
    product, tokens = check_tokens(args.pack_tool, model_id, args.export, reference, texts)
    print("text networks", file=sys.stderr)
    text = check_text(reference, exported, product)
    images = check_images(args.pack_tool, model_id, pixels, reference, exported, photo_list)
    processor = "%s (resample %s)" % (type(reference.processor).__name__, getattr(reference.processor, "resample", "?"))
    report = {"model": model_id, "repository": repo, "revision": revision, "tokenizer": type(reference.tokenizer).__name__,
              "processor": processor, "tokens": tokens, "text": text, "images": images}
    if args.pack:
        report["pack"] = check_pack(args.pack_tool, args.key, args.pack, exported, product, texts, photo_list,
                                    model_id, pixels)

    same = [r["same_tensor"] for r in images]
    own = [r["own_preprocessing"] for r in images]
    print("reference: %s, %s" % (report["tokenizer"], processor))
    print_tokens(tokens)
    print("text embedding cosine, program ids, reference vs ONNX: min 1 - %.1e, mean 1 - %.1e over %d texts "
          "(a text against the next one: mean %.4f)"
          % (1 - text["min"], 1 - text["mean"], text["texts"], text["neighbour_mean"]))
    print("image embedding cosine, same tensor, reference vs ONNX: min 1 - %.1e over %d photos"
          % (1 - min(same), len(same)))
    print("own preprocessing vs reference preprocessing (cosine per photo):")
    for r in images:
        print("  %-22s same tensor 1 - %.1e  own preprocessing %.4f  mean |tensor difference| %.4f"
              "  (Pillow Lanczos-3 vs own: %.5f, %.4f)"
              % (r["photo"], 1 - r["same_tensor"], r["own_preprocessing"], r["tensor_mean_abs_difference"],
                 r["pillow_lanczos"], r["pillow_lanczos_tensor_mean_abs_difference"]))
    others = [r["previous_photo"] for r in images if r["previous_photo"] is not None]
    print("  min %.4f, mean %.4f (a photo against the previous one: mean %.4f)"
          % (min(own), sum(own) / len(own), sum(others) / len(others)))
    if "pack" in report:
        p = report["pack"]
        print("signed pack %s: program's encoder vs ONNX here, text %s, image %s"
              % (p["identity"]["id"][:16], ["%.7f" % c for c in p["text"]], ["%.7f" % c for c in p["image"]]))
    if args.report:
        with open(args.report, "w", encoding="utf-8") as f:
            json.dump(report, f, indent=2, ensure_ascii=False)
            f.write("\n")

    failed = []
    if len(texts) < MIN_TEXTS:
        failed.append("only %d texts" % len(texts))
    if text["min"] < COSINE:
        failed.append("text cosine %.7f" % text["min"])
    if len(same) < MIN_PHOTOS:
        failed.append("only %d photos" % len(same))
    if min(same) < COSINE:
        failed.append("image cosine %.7f" % min(same))
    if "pack" in report and min(report["pack"]["text"] + report["pack"]["image"]) < COSINE:
        failed.append("the signed pack's encoder disagrees")
    if failed:
        print("verify_pack: FAILED: " + "; ".join(failed))
        return 1
    print("verify_pack: passed (token differences, if any, are listed above)")
    return 0


if __name__ == "__main__":
    hub_env.enter(os.path.abspath(__file__), sys.argv[1:])
    sys.exit(main(sys.argv[1:]))
