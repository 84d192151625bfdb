"""The shell blocks of the project's documentation, in the order a reader
meets them, each split into the commands a reader would type.

A block is a fenced code block whose language is sh, bash or shell. The
HTML comment on the line before its fence says how the docs test treats it:

    <!-- illustrative: why -->   not run (a registry push, a cluster, a
                                 command CI runs as a stage of its own)
    <!-- doc-test: WORD; ... --> run, with these words:
        background               the block is one command that serves until
                                 stopped: started in the background, waited
                                 for until its port accepts connections,
                                 stopped by pid when another block starts a
                                 service on that port, or at the end
        port N                   N is replaced by a free port of the test's,
                                 and PORT is set to it, for this block; the
                                 same N gets the same port in every block of
                                 a file
        image NAME               NAME is replaced by an image name of the
                                 test's own, removed at the end
        containers               needs a container engine: skipped, with
                                 the reason, where containers cannot run
        kubectl                  kubectl talks to a stand-in API server that
                                 serves tests/docs/pods.json

A block with no comment before it is run as it stands.
"""

import re
from pathlib import Path

SHELL_LANGUAGES = {"sh", "bash", "shell"}
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([\w+-]*)")
MARK = re.compile(r"^<!--\s*(illustrative|doc-test)\s*:?\s*(.*?)\s*-->$")


def doc_files(root):
    """The files whose shell blocks run, in reading order."""
    root = Path(root)
    files = [root / "README.md"]
    files += sorted(root.glob("examples/*/README.md"))
    files += sorted(root.glob("web/*/README.md"))
    files.append(root / "packaging" / "README.md")
    return [f for f in files if f.is_file()]


class Block:
    def __init__(self, path, line, language, text, mark, words):
        self.path = path
        self.line = line          # of the first line inside the fence, from 1
        self.language = language
        self.text = text
        self.illustrative = mark == "illustrative"
        self.reason = words if self.illustrative else ""
        self.options = parse_words(words) if mark == "doc-test" else {}

    def commands(self, text=None):
        """(line, command) for each command of the block."""
        return split_commands(self.text if text is None else text, self.line)


def parse_words(words):
    options = {"ports": [], "images": []}
    for word in filter(None, (w.strip() for w in words.split(";"))):
        name, _, value = word.partition(" ")
        value = value.strip()
        if name == "port" and value.isdigit():
            options["ports"].append(value)
        elif name == "image" and value:
            options["images"].append(value)
        elif name in ("background", "containers", "kubectl") and not value:
            options[name] = True
        else:
            raise ValueError("unknown doc-test word %r" % word)
    return options


def blocks(path):
    """Every fenced block of a Markdown file with its mark; shell ones only."""
    lines = Path(path).read_text().splitlines()
    found = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, language = m.group(2), m.group(3).lower()
        start = i + 1
        j = start
        while j < len(lines) and not lines[j].strip().startswith(fence):
            j += 1
        k = i - 1
        while k >= 0 and not lines[k].strip():
            k -= 1
        mark = MARK.match(lines[k].strip()) if k >= 0 else None
        if language in SHELL_LANGUAGES:
            found.append(Block(path, start + 1, language, "\n".join(lines[start:j]),
                               mark.group(1) if mark else None, mark.group(2) if mark else ""))
        i = j + 1
    return found


def split_commands(text, first_line):
    """Commands as a shell reads them from a pasted block: a line ending in
    a backslash, `|`, `&&` or `||` goes on on the next line; blank lines and
    comment lines are not commands."""
    commands = []
    current, at = [], None
    for n, line in enumerate(text.splitlines(), first_line):
        if not current and (not line.strip() or line.lstrip().startswith("#")):
            continue
        if at is None:
            at = n
        current.append(line)
        stripped = line.rstrip()
        if stripped.endswith("\\"):
            continue
        if re.search(r"(\|\||&&|\|)\s*$", stripped):
            continue
        commands.append((at, "\n".join(current).strip()))
        current, at = [], None
    if current:
        commands.append((at, "\n".join(current).strip()))
    return commands
