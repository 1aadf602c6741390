#!/usr/bin/env python3
"""The Markdown check against pages with the faults it must find, and pages
it must pass: a table of cases, each a small tree in a temporary directory."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_markdown  # noqa: E402

# Beside every page of a case: a page with headings to link to, a file and
# a directory.
OTHER = "# Other page\n\n## Upgrades and conffiles\n\n## Run it `now`\n\n## Run it now\n"

CASES = [
    # (what, page text, the faults' line numbers)
    ("closed fences pass", "```sh\nls\n```\n\n~~~\n```\n~~~\n\n````md\n```sh\nx\n```\n````\n", []),
    ("a fence run together with prose does not close its block",
     "```ini\n[Service]\n``` An installation from an earlier\npackage moves it.\n", [3, 1]),
    ("a block left open at the end", "text\n\n```sh\nls\n", [3]),
    ("a backtick fence with a backtick in its info string is prose", "``` a ` b\ntext\n", []),
    ("links to a file, a directory, a heading and one of this page",
     "# Top\n\n[o](other.md) [d](sub/) [f](sub/file.txt) [h](other.md#upgrades-and-conffiles)\n"
     "[t](#top) [i](other.md \"title\") ![p](sub/file.txt) [r]: other.md\n"
     "[a](<other.md>) [again](other.md#run-it-now-1) [code](other.md#run-it-now)\n", []),
    ("a missing file", "see [the page](docs/missing.md)\n", [1]),
    ("a missing heading", "see [it](other.md#no-such-heading) and [me](#nowhere)\n", [1, 1]),
    ("a missing reference target", "[gone]: ../gone.md\n", [1]),
    ("a link out of the tree", "[up](../../../etc/passwd)\n", [1]),
    ("links in code and with a scheme are not followed",
     "`[x](missing.md)` and [web](https://example.invalid/x.md) [m](man:vornickctl(1))\n"
     "```\n[x](missing.md)\n```\n", []),
]


class MarkdownCheck(unittest.TestCase):
    def test_each_case_finds_exactly_its_faults(self):
        for what, text, lines in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, "tree", "sub"))
                with open(os.path.join(root, "tree", "sub", "file.txt"), "w") as stream:
                    stream.write("x\n")
                with open(os.path.join(root, "tree", "other.md"), "w") as stream:
                    stream.write(OTHER)
                page = os.path.join(root, "tree", "page.md")
                with open(page, "w") as stream:
                    stream.write(text)
                faults = check_markdown.check([page], os.path.join(root, "tree"))
                self.assertEqual([number for _, number, _ in faults], lines, faults)


if __name__ == "__main__":
    unittest.main()
