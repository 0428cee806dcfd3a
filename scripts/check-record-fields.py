#!/usr/bin/env python3
"""Lists public data members of records declared in headers whose names are not PascalCase
(docs/naming.md). With file arguments it checks those headers; without, every tracked header
under src/. Exits 1 when one is found.

A reader of declarations, not a compiler: comments, strings and preprocessor lines are dropped,
then each statement at the top level of a struct or class body counts as a data member unless it
declares a function, a type, an alias, a friend or a static member."""

import re
import subprocess
import sys
from pathlib import Path

# Records whose documented fields are lower case: Library's handles (db, dir, runner) and the
# prepared export's rows keep the names the rest of the documentation uses.
DOCUMENTED = {"Library", "PreparedExport"}

TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"'
    r"|'(?:\\.|[^'\\\n])*'|^[ \t]*#(?:\\\n|[^\n])*|[A-Za-z_]\w*|\d[\w.']*|::|->|\S",
    re.S | re.M,
)
NOT_MEMBERS = {"using", "typedef", "friend", "static", "template", "enum", "struct", "class", "union", "static_assert"}
ACCESS = {"public", "private", "protected"}
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def tokens(text):
    for m in TOKEN.finditer(text):
        t = m.group(0)
        if t.startswith(("//", "/*", '"', "'", "R\"")) or t.lstrip().startswith("#"):
            continue
        yield t, text.count("\n", 0, m.start()) + 1


def split_declarators(words):
    """The statement's words split at the commas that separate declarators."""
    pieces, depth = [[]], 0
    for t in words:
        if t in ("<", "(", "{", "["):
            depth += 1
        elif t in (">", ")", "}", "]"):
            depth -= 1
        elif t == "," and depth == 0:
            pieces.append([])
            continue
        pieces[-1].append(t)
    return pieces


def cut_initialiser(words):
    for i, t in enumerate(words):
        if t in ("=", "{"):
            return words[:i]
    return words


def member_names(stmt):
    """The names a statement at the top of a record body declares as data members."""
    words = [t for t, _ in stmt]
    if not words or words[0] in NOT_MEMBERS or "operator" in words or "~" in words:
        return []
    first, *others = split_declarators(words)
    first = cut_initialiser(first)
    angle = 0
    for i, t in enumerate(first):
        if t == "<":
            angle += 1
        elif t == ">":
            angle -= 1
        elif t == "(" and angle == 0:
            # A pointer to a function is a data member; anything else with a parameter list is not.
            if first[i + 1 : i + 2] == ["*"] and first[i + 3 : i + 4] == [")"]:
                return [first[i + 2]]
            return []
    if "[" in first:
        first = first[: first.index("[")]
    names = [t for t in first if IDENTIFIER.fullmatch(t)]
    if len(names) < 2:
        return []
    found = [names[-1]]
    for piece in others:
        name = next((t for t in cut_initialiser(piece) if IDENTIFIER.fullmatch(t)), None)
        if name:
            found.append(name)
    return found


def top_level_paren(stmt):
    """True when the statement so far has a parameter list outside template arguments and before
    any initialiser: a function's head."""
    angle = 0
    for t, _ in stmt:
        if t in ("=", "{"):
            return False
        if t == "<":
            angle += 1
        elif t == ">":
            angle -= 1
        elif t == "(" and angle == 0:
            return True
    return False


def check(path):
    found = []
    # One entry per open brace: [kind, name, public], kind "record", "init" (an initialiser inside
    # a member's statement) or "other" (namespace, function body, enumeration).
    stack = []
    stmt = []
    for t, line in tokens(Path(path).read_text()):
        in_init = any(s[0] == "init" for s in stack)
        top = stack[-1] if stack else None
        if t == "{":
            words = [w for w, _ in stmt]
            kind = next((w for w in words if w in ("struct", "class", "union")), None)
            if in_init:
                stack.append(["init", None, False])
            elif kind and "enum" not in words and not top_level_paren(stmt) and "=" not in words:
                after = words[words.index(kind) + 1 :]
                name = next((w for w in after if IDENTIFIER.fullmatch(w) and w not in ("final", "alignas")), None)
                stack.append(["record", name, kind != "class"])
                stmt = []
            elif top and top[0] == "record" and stmt and not top_level_paren(stmt) and "enum" not in words:
                stack.append(["init", None, False])
                stmt.append((t, line))
            else:
                stack.append(["other", None, False])
                stmt = []
            continue
        if t == "}":
            closed = stack.pop() if stack else None
            if closed and closed[0] == "init":
                stmt.append((t, line))
            else:
                stmt = []
            continue
        if in_init:
            continue
        if top and top[0] == "record":
            if t in ACCESS and not stmt:
                top[2] = t == "public"
                continue
            if t == ":" and not stmt:
                continue
            if t == ";":
                if top[2] and top[1] not in DOCUMENTED:
                    for name in member_names(stmt):
                        if name[0].islower() and not name.endswith("_"):
                            found.append(f"{path}:{stmt[0][1]}: {top[1]}::{name}")
                stmt = []
                continue
            stmt.append((t, line))
            continue
        if t == ";":
            stmt = []
        else:
            stmt.append((t, line))
    return found


def main(argv):
    files = argv[1:]
    if not files:
        listed = subprocess.run(["git", "ls-files", "-z", "--", "src"], capture_output=True, check=True, text=True)
        files = [f for f in listed.stdout.split("\0") if f.endswith((".h", ".hpp"))]
    found = [f for path in files for f in check(path)]
    if found:
        print("\n".join(found))
        print("public fields of records in headers are PascalCase (docs/naming.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
