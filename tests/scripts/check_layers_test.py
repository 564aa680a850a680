#!/usr/bin/env python3
"""The layering check on a copy of the tree: clean as it is, and failing on
each kind of breach injected into the copy."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
CHECKER = os.path.join(ROOT, "scripts", "check-layers")


def append(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


def replace(path, old, new):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert old in text, old
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="check-layers-")
        shutil.copy(os.path.join(ROOT, "README.md"), self.tmp)
        shutil.copytree(os.path.join(ROOT, "src"), os.path.join(self.tmp, "src"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_checker(self):
        r = subprocess.run([sys.executable, CHECKER, self.tmp], capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout

    def path(self, rel):
        return os.path.join(self.tmp, rel)

    def test_tree_as_it_is_passes(self):
        code, out = self.run_checker()
        self.assertEqual((code, out), (0, ""))

    def test_each_breach_fails_and_is_named(self):
        cases = [
            ("upward include into base",
             lambda: append(self.path("src/base/bytes.h"), '#include "vy_federated_daemon/wire.h"\n'),
             'src/base/bytes.h:'),
            ("upward include in a source file",
             lambda: append(self.path("src/vy_federated_authority/journal/journal.cc"),
                            '#include "vy_federated_authority/quorum/quorum_client.h"\n'),
             "`src/vy_federated_authority/journal` may not include"),
            ("sideways include between siblings",
             lambda: append(self.path("src/vy_verify_witness/x509/x509.cc"),
                            '#include "vy_zk_witness/commitments/commitment.h"\n'),
             "`src/vy_zk_witness/commitments` is not among its dependencies"),
            ("demo code included by the daemon",
             lambda: append(self.path("src/vy_federated_daemon/handle.cc"), '#include "vy_tdx_sim/tdx_world.h"\n'),
             "src/vy_federated_daemon/handle.cc:"),
            ("folder missing from the table",
             lambda: (os.makedirs(self.path("src/vy_new")), append(self.path("src/vy_new/new.cc"), "\n")),
             "src/vy_new: folder missing"),
            ("include naming no file",
             lambda: append(self.path("src/base/bytes.h"), '#include "base/no_such_header.h"\n'),
             '"base/no_such_header.h" names no file'),
            ("circle in the table",
             lambda: replace(self.path("README.md"), "| OpenSSL |", "| OpenSSL, quorum |"),
             "`src/base` depends on itself"),
            ("unknown name in the table",
             lambda: replace(self.path("README.md"), "| v2_accounting |", "| v2_acounting |"),
             "`v2_acounting`, which is no folder"),
        ]
        pristine = self.tmp
        for name, inject, expected in cases:
            with self.subTest(name):
                self.tmp = tempfile.mkdtemp(prefix="check-layers-")
                try:
                    shutil.copy(os.path.join(pristine, "README.md"), self.tmp)
                    shutil.copytree(os.path.join(pristine, "src"), os.path.join(self.tmp, "src"))
                    inject()
                    code, out = self.run_checker()
                    self.assertEqual(code, 1, out)
                    self.assertIn(expected, out)
                finally:
                    shutil.rmtree(self.tmp)
        self.tmp = pristine


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
