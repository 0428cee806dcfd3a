#!/usr/bin/python3
"""Writes the small ONNX networks the runtime and encoder tests load.

Run with Debian's Python (python3-onnx, python3-numpy):
    /usr/bin/python3 tools/make_tiny_models.py OUTDIR

OUTDIR receives:
  matmul.onnx    x float[1,4] -> y = x @ W (W = [[1,2],[3,4],[5,6],[7,8]]), z = -x
  ids.onnx       ids int64[1,N] -> total float[1,1] (sum of the ids)
  spin.onnx      x float[1,4] -> y = x; with a negative element, first a Loop that practically
                 never ends unless the run is terminated
  encoder-<kind>/  text.onnx and image.onnx that meet the embedding network contract for a
                 CLIP-shaped model (76 tokens, 224 pixels, 768 dimensions); kind is
                 "plain", "slow-image" (a black image makes the image run spin), "zero",
                 "infinite" and "nan" (the image run yields such values) or "zero-text"
                 (the text run yields zeros)
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="ondalux-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def matmul(out):
    w = np.arange(1, 9, dtype=np.float32).reshape(4, 2)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["y"]), helper.make_node("Neg", ["x"], ["z"])],
        "matmul",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2]),
         helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 4])],
        [const("w", w)])
    save(graph, os.path.join(out, "matmul.onnx"))


def ids(out):
    graph = helper.make_graph(
        [helper.make_node("Cast", ["ids"], ["f"], to=TensorProto.FLOAT),
         helper.make_node("ReduceSum", ["f", "axes"], ["total"], keepdims=1)],
        "ids",
        [helper.make_tensor_value_info("ids", TensorProto.INT64, [1, "n"])],
        [helper.make_tensor_value_info("total", TensorProto.FLOAT, [1, 1])],
        [const("axes", np.array([1], dtype=np.int64))])
    save(graph, os.path.join(out, "ids.onnx"))


def spin_nodes(source, result, prefix, trips):
    """Nodes that copy SOURCE to RESULT through a Loop of TRIPS (an int64 scalar) iterations; with
    2**62 trips the run practically never ends unless it is terminated."""
    body = helper.make_graph(
        [helper.make_node("Identity", ["cond_in"], ["cond_out"]),
         helper.make_node("Add", ["v_in", "one"], ["v_sum"]),
         helper.make_node("Sub", ["v_sum", "one"], ["v_out"])],
        prefix + "body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_in", TensorProto.FLOAT, None)],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_out", TensorProto.FLOAT, None)],
        [const("one", np.float32(1.0))])
    return [
        helper.make_node("Constant", [], [prefix + "cond"], value=const("c", np.array(True))),
        helper.make_node("Loop", [trips, prefix + "cond", source], [result], body=body),
    ]


def spin(out):
    # Spins when any element of x is negative; otherwise y = x at once.
    nodes = [
        helper.make_node("ReduceMin", ["x"], ["least"], keepdims=0),
        helper.make_node("Less", ["least", "zero"], ["negative"]),
        helper.make_node("Cast", ["negative"], ["spins"], to=TensorProto.INT64),
        helper.make_node("Mul", ["spins", "many"], ["trips"]),
    ] + spin_nodes("x", "y", "spin_", trips="trips")
    graph = helper.make_graph(
        nodes,
        "spin",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
        [const("zero", np.float32(0.0)), const("many", np.array(1 << 62, dtype=np.int64))])
    save(graph, os.path.join(out, "spin.onnx"))


TOKENS, PIXELS, DIMENSION = 76, 224, 768


def encoder(out, kind):
    folder = os.path.join(out, "encoder-" + kind)
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(7)

    # Text: the ids as floats times a fixed projection, so different texts give different vectors.
    wt = rng.standard_normal((TOKENS, DIMENSION)).astype(np.float32) / 1000.0
    if kind == "zero-text":
        wt = np.zeros_like(wt)
    text = helper.make_graph(
        [helper.make_node("Cast", ["input_ids"], ["f"], to=TensorProto.FLOAT),
         helper.make_node("MatMul", ["f", "wt"], ["embedding"])],
        "text",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, TOKENS])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, DIMENSION])],
        [const("wt", wt)])
    save(text, os.path.join(folder, "text.onnx"))

    # Image: the mean of each channel, projected; plus 1 so a black image still has a direction.
    wi = rng.standard_normal((3, DIMENSION)).astype(np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["pixels"], ["mean"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["mean", "wi"], ["projected"]),
        helper.make_node("Add", ["projected", "bias"], ["raw"]),
    ]
    bias = np.ones((1, DIMENSION), dtype=np.float32)
    if kind == "zero":
        nodes.append(helper.make_node("Mul", ["raw", "zero"], ["embedding"]))
    elif kind == "infinite":
        nodes.append(helper.make_node("Mul", ["raw", "infinity"], ["embedding"]))
    elif kind == "nan":
        nodes.append(helper.make_node("Mul", ["raw", "nan"], ["embedding"]))
    elif kind == "slow-image":
        # Spins only for a dark image (a channel mean below -1 after normalisation), so the grey
        # warm-up image passes quickly.
        nodes += [
            helper.make_node("ReduceMin", ["mean"], ["darkest"], keepdims=0),
            helper.make_node("Less", ["darkest", "minus_one"], ["dark"]),
            helper.make_node("Cast", ["dark"], ["dark_count"], to=TensorProto.INT64),
            helper.make_node("Mul", ["dark_count", "many"], ["trips"]),
        ]
        nodes += spin_nodes("raw", "embedding", "spin_", trips="trips")
    else:
        nodes.append(helper.make_node("Identity", ["raw"], ["embedding"]))
    image = helper.make_graph(
        nodes,
        "image",
        [helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, PIXELS, PIXELS])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, DIMENSION])],
        [const("wi", wi), const("bias", bias), const("zero", np.float32(0.0)),
         const("minus_one", np.float32(-1.0)),
         const("infinity", np.float32(np.inf)), const("nan", np.float32(np.nan)), const("many", np.array(1 << 62, dtype=np.int64))])
    save(image, os.path.join(folder, "image.onnx"))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_models.py OUTDIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    matmul(out)
    ids(out)
    spin(out)
    for kind in ("plain", "slow-image", "zero", "infinite", "nan", "zero-text"):
        encoder(out, kind)


if __name__ == "__main__":
    main()
