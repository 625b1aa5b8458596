#!/usr/bin/env python3
"""Tests of scripts/check_docs: the faults it must find, the trees it must pass, and its runnable blocks.

Run by CTest as docs.checker; also by hand: python3 tests/docs/test_check_docs.py
"""

import importlib.machinery
import importlib.util
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True  # loading the checker must not leave a cache beside it in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check_docs")


def load_checker():
    loader = importlib.machinery.SourceFileLoader("check_docs", SCRIPT)
    found = importlib.util.spec_from_loader("check_docs", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


check_docs = load_checker()


def run_checker(*args):
    proc = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout + proc.stderr


class Tree:
    """A throw-away repository: files from a {path: text} map, and a build folder with a fake program."""

    def __init__(self, files):
        self.dir = tempfile.TemporaryDirectory(prefix="check-docs-test-")
        self.root = os.path.join(self.dir.name, "repo")
        self.build = os.path.join(self.dir.name, "some-build")
        os.makedirs(os.path.join(self.build, "tools"))
        program = os.path.join(self.build, "tools", "prog")
        with open(program, "w") as f:
            f.write("#!/bin/sh\necho prog 1.0\n")
        os.chmod(program, os.stat(program).st_mode | stat.S_IXUSR)
        for rel, text in files.items():
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(textwrap.dedent(text))

    def check(self, *extra):
        return run_checker("--root", self.root, "--build-dir", self.build, *extra)

    def close(self):
        self.dir.cleanup()


class BrokenFixture(unittest.TestCase):
    def test_fails_on_broken_link_missing_anchor_and_orphan(self):
        status, out = run_checker("--root", os.path.join(HERE, "fixture_broken"), "--no-run")
        self.assertEqual(status, 1, out)
        self.assertIn("README.md:3: link 'docs/missing.md': no file docs/missing.md", out)
        self.assertIn("docs/a.md:3: link '../README.md#a-heading-that-is-not-there'", out)
        self.assertIn("docs/orphan.md: not reachable from README.md", out)
        self.assertNotIn("docs/a.md: not reachable", out)


class Links(unittest.TestCase):
    def setUp(self):
        self.tree = None

    def tearDown(self):
        if self.tree:
            self.tree.close()

    def test_passes_good_tree_with_anchors_images_and_code(self):
        self.tree = Tree({
            "README.md": """\
                # Front

                ## Install it: `scripts/package`
                ## Notes
                ## Notes

                See [install](#install-it-scriptspackage), [the second notes](#notes-1),
                [b](docs/b.md#the-pages-api),
                ![a picture](docs/pic.png), [a folder](docs/), [ref].
                Not links: `[x](nowhere.md)`, [web](https://example.org/x.md).

                ```text
                [inside a fence](nowhere.md)
                ```

                [ref]: docs/b.md
                """,
            "docs/b.md": """\
                # B

                ## The page's API
                Up: [front](../README.md#front) and <a href="../README.md#notes">notes</a>.
                """,
            "docs/pic.png": "not really a picture",
        })
        status, out = self.tree.check("--no-run")
        self.assertEqual(status, 0, out)

    def test_finds_a_link_out_of_the_repository_and_an_anchor_into_a_non_markdown_file(self):
        self.tree = Tree({
            "README.md": "[up](../elsewhere.md) [pic](docs/pic.png#top) [ok](docs/c.md)\n",
            "docs/c.md": "# C\n",
            "docs/pic.png": "",
        })
        status, out = self.tree.check("--no-run")
        self.assertEqual(status, 1, out)
        self.assertIn("leaves the repository", out)
        self.assertIn("which is not Markdown", out)

    def test_reaches_pages_only_through_readme_and_docs(self):
        # other.md links to docs/d.md, but nothing of README.md and docs/ links to other.md: d is unreachable.
        self.tree = Tree({
            "README.md": "[other](other.md)\n",
            "other.md": "[d](docs/d.md)\n",
            "docs/d.md": "# D\n",
        })
        status, out = self.tree.check("--no-run")
        self.assertEqual(status, 1, out)
        self.assertIn("docs/d.md: not reachable from README.md", out)

    def test_limits_the_front_page_to_250_lines(self):
        self.tree = Tree({"README.md": "line\n" * 250})
        status, out = self.tree.check("--no-run")
        self.assertEqual(status, 0, out)
        self.tree.close()
        self.tree = Tree({"README.md": "line\n" * 251})
        status, out = self.tree.check("--no-run")
        self.assertEqual(status, 1, out)
        self.assertIn("README.md: 251 lines; the front page may have at most 250", out)


class Slugs(unittest.TestCase):
    def test_follows_githubs_rule(self):
        cases = {
            "The station's service": "the-stations-service",
            "/etc/default/ormelin": "etcdefaultormelin",
            "`ormelin_train`": "ormelin_train",
            "Held-out sources: the figures to judge it by": "held-out-sources-the-figures-to-judge-it-by",
            "Train it: scripts/make_training": "train-it-scriptsmake_training",
            "Fusion & more": "fusion--more",
            "**Bold** and [a link](x.md)": "bold-and-a-link",
            "Größe 2.5": "größe-25",
        }
        for heading, slug in cases.items():
            self.assertEqual(check_docs.github_slug(heading), slug, heading)


class RunnableBlocks(unittest.TestCase):
    def setUp(self):
        self.tree = None

    def tearDown(self):
        if self.tree:
            self.tree.close()

    def readme(self, body):
        self.tree = Tree({"README.md": body, "settings/x.json": "{}\n"})
        return self.tree.check("--timeout", "10")

    def test_runs_commands_with_build_mapped_and_source_entries_linked(self):
        status, out = self.readme("""\
            <!-- check: run -->
            ```sh
            build/tools/prog --version | grep -q 'prog 1.0'
            test -f settings/x.json && echo made > scratch.txt
            test -f scratch.txt   # the block's commands share one scratch directory
            ```
            """)
        self.assertEqual(status, 0, out)
        self.assertIn("3 commands run: OK", out)
        self.assertFalse(os.path.exists(os.path.join(self.tree.root, "scratch.txt")))

    def test_joins_continued_lines(self):
        status, out = self.readme("<!-- check: run -->\n```sh\ntest \\\n  1 -eq 1\n```\n")
        self.assertEqual(status, 0, out)
        self.assertIn("1 commands run", out)

    def test_names_the_failing_command_and_skips_the_rest_of_its_block(self):
        status, out = self.readme("""\
            <!-- check: run -->
            ```sh
            true
            echo why it failed; exit 3
            touch never.txt
            ```
            """)
        self.assertEqual(status, 1, out)
        self.assertIn("README.md:4: `echo why it failed; exit 3` exited with status 3: why it failed", out)
        self.assertIn("2 commands run", out)

    def test_a_failure_inside_a_pipe_counts(self):
        status, out = self.readme("<!-- check: run -->\n```sh\nfalse | cat\n```\n")
        self.assertEqual(status, 1, out)

    def test_stops_a_command_at_its_time_limit(self):
        status, out = self.readme("<!-- check: run timeout=1 -->\n```sh\nsleep 30\n```\n")
        self.assertEqual(status, 1, out)
        self.assertIn("did not finish within 1 s", out)

    def test_refuses_bad_markers_root_and_bad_time_limits(self):
        status, out = self.readme("""\
            <!-- check: run -->
            ```text
            true
            ```

            <!-- check: run -->
            ```sh
            sudo true
            ```

            <!-- check: run timeout=9999 -->
            ```sh
            true
            ```
            """)
        self.assertEqual(status, 1, out)
        self.assertIn("README.md:1: a check: run marker must stand on the line just before a ```sh fence", out)
        self.assertIn("README.md:8: a runnable block may not need root (sudo)", out)
        self.assertIn("README.md:11: timeout=9999: give seconds from 1 to 300", out)
        self.assertIn("0 commands run", out)

    def test_unmarked_blocks_and_no_run_are_not_run(self):
        status, out = self.readme("```sh\nfalse\n```\n<!-- check: run -->\n```sh\nfalse\n```\n")
        self.assertEqual(status, 1, out)
        self.assertIn("1 commands run", out)
        status, out = self.tree.check("--no-run")
        self.assertEqual(status, 0, out)

    def test_a_missing_build_directory_is_one_problem(self):
        self.tree = Tree({"README.md": "<!-- check: run -->\n```sh\ntrue\n```\n"})
        status, out = run_checker("--root", self.tree.root, "--build-dir", os.path.join(self.tree.root, "nope"))
        self.assertEqual(status, 1, out)
        self.assertIn("no build directory", out)


if __name__ == "__main__":
    unittest.main()
