#!/usr/bin/env python3
"""Checks the Markdown files of the tree: every fenced code block is closed,
and every relative link names a file or directory that exists and, for a
link into a Markdown page, a heading that page has.

    tests/tools/check_markdown.py [--root DIR] [FILE...]

Without files, it checks every *.md that git tracks under the root (every
*.md below it, build trees and .git left out, where git cannot say).
Prints one line per fault, "FILE:LINE: what", and exits with status 1 when
there is any, 0 otherwise. Links with a scheme (https:, man:, mailto:) are
not followed.
"""

import argparse
import os
import re
import subprocess
import sys
import unicodedata

# A fence: up to three blanks, then three or more backticks or tildes, then
# the info string (which, for backticks, holds no backtick).
FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})(.*)$")
# [text](target) and ![alt](target); the target may stand in <...> and be
# followed by a title.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
# [label]: target, at the start of a line.
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)(?:\s+#+\s*)?$")


def heading_slug(text):
    """The anchor a heading gets, as the common Markdown renderers make it:
    lower case, markup and punctuation dropped, blanks as hyphens."""
    text = re.sub(r"`([^`]*)`", r"\1", text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    kept = []
    for char in text:
        category = unicodedata.category(char)
        if char in " -_" or category[0] in "LN" or category == "Mn":
            kept.append(char)
    return "".join(kept).replace(" ", "-")


class Page:
    """One Markdown file: its prose lines (code blocks blanked) and faults."""

    def __init__(self, path, text):
        self.path = path
        self.faults = []
        self.prose = []  # (line number, text) outside fenced blocks
        self.anchors = set()
        self._read(text.split("\n"))

    def fault(self, number, what):
        self.faults.append((self.path, number, what))

    def _read(self, lines):
        open_fence = None  # (line number, character, length)
        seen = {}
        for number, line in enumerate(lines, 1):
            match = FENCE.match(line)
            if open_fence is not None:
                start, char, length = open_fence
                if match and match.group(2)[0] == char and len(match.group(2)) >= length:
                    if match.group(3).strip() == "":
                        open_fence = None
                    else:
                        # Text after a fence does not close the block: the
                        # usual slip of a fence run together with prose.
                        self.fault(number, "a fence with text after it (%r) cannot close the "
                                   "code block opened at line %d" % (match.group(3).strip(), start))
                continue
            if match:
                char = match.group(2)[0]
                if char == "`" and "`" in match.group(3):
                    self.prose.append((number, line))
                    continue
                open_fence = (number, char, len(match.group(2)))
                continue
            self.prose.append((number, line))
            heading = HEADING.match(line)
            if heading:
                slug = heading_slug(heading.group(2))
                count = seen.get(slug, 0)
                seen[slug] = count + 1
                self.anchors.add(slug if count == 0 else "%s-%d" % (slug, count))
        if open_fence is not None:
            self.fault(open_fence[0], "code block never closed")

    def links(self):
        """(line number, target) of every link outside code."""
        for number, line in self.prose:
            line = CODE_SPAN.sub(lambda span: " " * len(span.group(0)), line)
            for match in INLINE_LINK.finditer(line):
                yield number, match.group(1)
            reference = REFERENCE.match(line)
            if reference:
                yield number, reference.group(1)


def check_links(page, root, pages):
    directory = os.path.dirname(page.path)
    for number, target in page.links():
        if target.startswith("<") and target.endswith(">"):
            target = target[1:-1]
        if not target or SCHEME.match(target):
            continue
        path, _, anchor = target.partition("#")
        if path:
            resolved = os.path.normpath(os.path.join(directory, path))
            if os.path.relpath(resolved, root).split(os.sep)[0] == "..":
                page.fault(number, "link %r leaves the tree" % target)
                continue
            if not os.path.exists(resolved):
                page.fault(number, "link %r: no such file" % target)
                continue
        else:
            resolved = page.path
        if anchor and resolved.endswith(".md") and os.path.isfile(resolved):
            other = pages.get(resolved)
            if other is None:
                with open(resolved, encoding="utf-8") as stream:
                    other = Page(resolved, stream.read())
                pages[resolved] = other
            if anchor not in other.anchors:
                page.fault(number, "link %r: no heading with that anchor" % target)


def tracked_pages(root):
    try:
        listing = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", "*.md"],
                                 capture_output=True, check=True)
        names = [name for name in listing.stdout.decode("utf-8").split("\0") if name]
        return [os.path.join(root, name) for name in names]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for directory, subdirectories, files in os.walk(root):
            subdirectories[:] = [name for name in subdirectories
                                 if name != ".git" and not name.startswith("build")]
            found += [os.path.join(directory, name) for name in files if name.endswith(".md")]
        return sorted(found)


def check(paths, root):
    """Every fault of the files at `paths`: (path, line number, what)."""
    pages = {}
    for path in paths:
        path = os.path.normpath(path)
        with open(path, encoding="utf-8") as stream:
            pages[path] = Page(path, stream.read())
    for path in list(pages):
        check_links(pages[path], root, pages)
    return [fault for path in sorted(pages) for fault in pages[path].faults]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("files", nargs="*")
    arguments = parser.parse_args()
    root = os.path.normpath(os.path.abspath(arguments.root))
    paths = arguments.files or tracked_pages(root)
    faults = check([os.path.abspath(path) for path in paths], root)
    for path, number, what in faults:
        print("%s:%d: %s" % (os.path.relpath(path, root), number, what))
    if not paths:
        print("no Markdown files found under %s" % root)
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
