#!/usr/bin/python3
"""The publisher scripts' own parts, with Debian's Python and the generated packs: nothing is
downloaded. Usage: publisher_test.py PACK_TOOL TEST_PACKS_DIR"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import hub_pack  # noqa: E402
import verify_pack  # noqa: E402

TOOL, PACKS = sys.argv[1], sys.argv[2]
KEY = os.path.join(SOURCE, "tools", "dev-pack-key.pem")


class FramingTest(unittest.TestCase):
    def test_ids_are_cut_and_framed_as_the_program_does(self):
        cases = [
            # model, reference text ids, expected program ids (before the zeros)
            ("clip", [], [49406, 49407]),
            ("clip", [5, 6], [49406, 5, 6, 49407]),
            ("clip", list(range(1, 75)), [49406] + list(range(1, 75)) + [49407]),
            ("clip", list(range(1, 90)), [49406] + list(range(1, 75)) + [49407]),
            ("siglip2", [], [1]),
            ("siglip2", [7, 8], [7, 8, 1]),
            ("siglip2", list(range(2, 65)), list(range(2, 65)) + [1]),
            ("siglip2", list(range(2, 80)), list(range(2, 65)) + [1]),
        ]
        for model, ids, framed in cases:
            got = verify_pack.frame(model, ids)
            length = 76 if model == "clip" else 64
            self.assertEqual(got, framed + [0] * (length - len(framed)), (model, len(ids)))
            self.assertEqual(verify_pack.over_long(model, ids), len(ids) > (74 if model == "clip" else 63))

    def test_differences_name_every_position(self):
        self.assertEqual(verify_pack.differences([1, 2, 3], [1, 2, 3]), [])
        self.assertEqual(verify_pack.differences([1, 9, 3, 4], [1, 2, 3]), [(1, 9, 2), (3, 4, None)])


class CardTest(unittest.TestCase):
    def test_licence_comes_from_the_front_matter_only(self):
        cases = [
            ("---\nlicense: apache-2.0\ntags:\n- vision\n---\n# Model\n", "apache-2.0"),
            ("---\ntags:\n- x\nlicense: 'mit'\n---\n", "mit"),
            ("---\ntags: []\n---\nlicense: mit\n", None),
            ("# no front matter\nlicense: mit\n", None),
        ]
        for text, licence in cases:
            self.assertEqual(hub_pack.card_license(text), licence, text)

    def test_a_stand_in_of_other_shape_is_named_with_both_shapes(self):
        siglip = hub_pack.MODELS["siglip2"]
        self.assertIsNone(hub_pack.mismatch(siglip, 1152, 384, 64))
        self.assertEqual(hub_pack.mismatch(siglip, 768, 224, 64),
                         'it gives 768 dims at 224 px with 64 tokens, a "siglip2" pack needs 1152 dims at 384 px '
                         "with 64 tokens")


class SaveTest(unittest.TestCase):
    def test_weights_move_to_one_data_file_past_the_limit(self):
        import numpy as np
        import onnx
        from onnx import helper, numpy_helper
        weights = np.arange(4096, dtype=np.float32).reshape(64, 64)
        graph = helper.make_graph(
            [helper.make_node("MatMul", ["pixels", "w"], ["embedding"])], "g",
            [helper.make_tensor_value_info("pixels", onnx.TensorProto.FLOAT, [1, 64])],
            [helper.make_tensor_value_info("embedding", onnx.TensorProto.FLOAT, [1, 64])],
            [numpy_helper.from_array(weights, "w")])
        with tempfile.TemporaryDirectory() as work:
            for limit, files in ((1 << 20, ["image.onnx"]), (1000, ["image.onnx", "image.onnx.data"])):
                for name in os.listdir(work):
                    os.unlink(os.path.join(work, name))
                saved = hub_pack.EXTERNAL_DATA_BYTES
                hub_pack.EXTERNAL_DATA_BYTES = limit
                try:
                    hub_pack.save_network(helper.make_model(graph), work, "image.onnx")
                finally:
                    hub_pack.EXTERNAL_DATA_BYTES = saved
                self.assertEqual(sorted(os.listdir(work)), files)
                back = onnx.load(os.path.join(work, "image.onnx"))
                np.testing.assert_array_equal(numpy_helper.to_array(back.graph.initializer[0]), weights)

    def test_debug_records_that_name_the_exporting_process_are_dropped(self):
        from onnx import helper
        node = helper.make_node("Relu", ["pixels"], ["embedding"], doc_string="File \"/work/x.py\", line 3")
        graph = helper.make_graph([node], "g", [], [], doc_string="graph")
        if "metadata_props" in node.DESCRIPTOR.fields_by_name:  # ONNX 1.16 and later
            graph.node[0].metadata_props.add(key="pkg.torch.onnx.stack_trace", value="File \"/work/x.py\"")
            graph.metadata_props.add(key="pkg.torch.export.ExportedProgram.graph_signature", value="...")
        model = helper.make_model(graph, doc_string="model")
        model.metadata_props.add(key="k", value="v")
        hub_pack.strip_debug(model)
        self.assertEqual(model.SerializeToString(),
                         helper.make_model(helper.make_graph([helper.make_node("Relu", ["pixels"], ["embedding"])],
                                                             "g", [], [])).SerializeToString())

    def test_the_output_takes_its_name_from_a_value_that_already_had_it(self):
        from onnx import helper
        graph = helper.make_graph(
            [helper.make_node("Gather", ["table", "input_ids"], ["embedding"]),
             helper.make_node("ReduceMean", ["embedding"], ["exported_output"])], "g", [], [])
        graph.output.add().name = "exported_output"
        model = helper.make_model(graph)
        hub_pack.name_output(model, "exported_output")
        nodes = [(list(n.input), list(n.output)) for n in model.graph.node]
        self.assertEqual(nodes, [(["table", "input_ids"], ["embedding_lookup"]),
                                 (["embedding_lookup"], ["embedding"])])
        self.assertEqual([o.name for o in model.graph.output], ["embedding"])


class SigningTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.work)

    def folder(self, model):
        """The generated pack's members without its manifest: what an export leaves."""
        folder = os.path.join(self.work, "exports", model)
        os.makedirs(folder)
        for name in os.listdir(os.path.join(PACKS, model)):
            if name not in ("manifest.json", "manifest.sig"):
                shutil.copyfile(os.path.join(PACKS, model, name), os.path.join(folder, name))
        return folder

    def test_signed_archives_are_published_with_their_release_entries(self):
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        with open(os.path.join(out, "release.json"), "w") as f:
            json.dump({"other": {"filename": "x.zip"}}, f)
        for model in ("siglip2", "clip"):
            folder = self.folder(model)
            cached = hub_pack.signed_archive(hub_pack.MODELS[model], folder, KEY, TOOL)
            # Cached per key: a second call does not run the tool (here: one that does not exist).
            self.assertEqual(hub_pack.signed_archive(hub_pack.MODELS[model], folder, KEY, "/nonexistent"), cached)
            target = hub_pack.publish(cached, out)
            self.assertEqual(os.path.basename(target), hub_pack.MODELS[model].archive)
            entry = hub_pack.release_entry(target)
            hub_pack.write_release(out, model, entry)

            with open(target, "rb") as f:
                data = f.read()
            with zipfile.ZipFile(target) as z:
                manifest = len(z.read("manifest.json")) + len(z.read("manifest.sig"))
            members = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))
            self.assertEqual(entry, {"filename": hub_pack.MODELS[model].archive,
                                     "sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data),
                                     "installedBytes": members + manifest})
            with open(os.path.join(PACKS, "dev-pack-key.pub")) as f:
                public = f.read().strip()
            verified = subprocess.run([TOOL, "--key", public, "verify", target], capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stderr)
            self.assertEqual(json.loads(verified.stdout)["model"], model)

        with open(os.path.join(out, "release.json")) as f:
            table = json.load(f)
        # The supported models first, in their table order; other entries are kept.
        self.assertEqual(list(table), ["clip", "siglip2", "other"])
        self.assertEqual(table["other"], {"filename": "x.zip"})
        self.assertEqual(sorted(table["clip"]), ["bytes", "filename", "installedBytes", "sha256"])

    def test_the_program_runs_a_network_whose_weights_lie_beside_it(self):
        import onnx
        folder = self.folder("clip")
        proto = onnx.load(os.path.join(folder, "text.onnx"))
        os.unlink(os.path.join(folder, "text.onnx"))
        saved = hub_pack.EXTERNAL_DATA_BYTES
        hub_pack.EXTERNAL_DATA_BYTES = 1000
        try:
            hub_pack.save_network(proto, folder, "text.onnx")
        finally:
            hub_pack.EXTERNAL_DATA_BYTES = saved
        self.assertGreater(os.path.getsize(os.path.join(folder, "text.onnx.data")),
                           10 * os.path.getsize(os.path.join(folder, "text.onnx")))
        archive = hub_pack.signed_archive(hub_pack.MODELS["clip"], folder, KEY, TOOL)
        with open(os.path.join(PACKS, "dev-pack-key.pub")) as f:
            public = f.read().strip()
        text = "a photo of something red"
        embed = [subprocess.run([TOOL, "--key", public, "embed", pack, "--text", text], capture_output=True,
                                text=True) for pack in (archive, os.path.join(PACKS, "clip"))]
        self.assertEqual(embed[0].returncode, 0, embed[0].stderr)
        self.assertEqual(embed[0].stdout, embed[1].stdout)

    def test_a_failed_signing_leaves_no_archive(self):
        folder = self.folder("clip")
        os.unlink(os.path.join(folder, "NOTICE.txt"))
        with self.assertRaises(SystemExit):
            hub_pack.signed_archive(hub_pack.MODELS["clip"], folder, KEY, TOOL)
        signed = [d for d in os.listdir(os.path.dirname(folder)) if "-signed-" in d]
        self.assertEqual(len(signed), 1)
        self.assertEqual(os.listdir(os.path.join(os.path.dirname(folder), signed[0])), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
