#!/usr/bin/python3
"""Checks that docs/protocol.md lists exactly the messages that quillet-vision can send.

Usage: check_messages.py SOURCE_DIR

Messages in the source are the texts given to a sink: the VisionHelperError constructor, the
"error" member of a reply object ({"error", TEXT}), and every function of the same file that
passes one of its parameters on to a sink (such as a `fail(message)` helper). A sink's argument
is read as an expression: string literals joined by `+` are the fixed text, anything else is a
placeholder ({}), a `c ? a : b` gives both a and b, and a name that a constexpr declaration of
the same file binds to a literal stands for that literal. An argument with no literal at all passes on another text
(a library's own error) and is not a message of its own. Comments are dropped before reading, so
a message quoted in a comment does not count; literals outside sinks (file names, keys) do not
count either.

In the document, messages are the code spans in the first column of the tables under the
heading "## Messages"; a placeholder there is written <like this>.

Before comparing, the checker runs itself on a snippet holding the traps it must avoid.
"""

import re
import sys
from pathlib import Path

# Messages in the source that the quillet-vision process never sends, with the reason. Each must
# still be found in the source, so the list cannot go stale unnoticed.
NOT_SENT = {
    "The frame {} is outside the matte.": "MatteChunks::read, used by the preview tool only",
    "The matte chunk {} is missing.": "MatteChunks::read, used by the preview tool only",
    "The matte chunk {} is damaged.": "MatteChunks::read, used by the preview tool only",
    "Could not read {}: {}.": "MatteChunks::read, used by the preview tool only",
    "The thumbnail size is out of range.": "frame thumbnails, drawn by the preview tools only",
    "This op is not available.": "a job table without that op; the executable serves all three",
}

TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?P<rawbody>.*?)\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")
  | (?P<char>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)+')
  | (?P<number>\.?\d(?:[\w.]|'(?=\w)|[eEpP][+-])*)
  | (?P<name>[A-Za-z_]\w*)
  | (?P<punct>::|->|\+\+|--|&&|\|\||[<>=!+\-*/%&|^]=|<<|>>|.)
    """,
    re.VERBOSE | re.DOTALL,
)

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "?": "?"}


def unquote(literal):
    """The text of an ordinary string literal."""

    def escape(match):
        code = match.group(1)
        if code[0] == "x":
            return chr(int(code[1:], 16))
        if code[0] in "01234567":
            return chr(int(code, 8))
        return ESCAPES.get(code, code)

    body = literal[literal.index('"') + 1 : -1]
    return re.sub(r"\\(x[0-9a-fA-F]+|[0-7]{1,3}|.)", escape, body)


def tokens(text):
    """(kind, value) pairs without white space, comments or preprocessor lines."""
    text = re.sub(r"^[ \t]*#.*?(?<!\\)$", "", text, flags=re.MULTILINE)
    out = []
    for m in TOKEN.finditer(text):
        if m.group("raw") is not None:
            out.append(("string", m.group("rawbody")))
        elif m.lastgroup == "string":
            out.append(("string", unquote(m.group())))
        elif m.lastgroup not in ("space", "comment"):
            out.append((m.lastgroup, m.group()))
    return out


OPEN, CLOSE = "([{", ")]}"


def closing(toks, i):
    """Index of the bracket that closes the one at i."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j][0] == "punct" and toks[j][1] in OPEN:
            depth += 1
        elif toks[j][0] == "punct" and toks[j][1] in CLOSE:
            depth -= 1
            if depth == 0:
                return j
    return len(toks)


def opening(toks, i):
    """Index of the bracket that opens the one that closes at i."""
    depth = 0
    for j in range(i, -1, -1):
        if toks[j][0] == "punct" and toks[j][1] in CLOSE:
            depth += 1
        elif toks[j][0] == "punct" and toks[j][1] in OPEN:
            depth -= 1
            if depth == 0:
                return j
    return -1


def split_top(toks, separator):
    """Splits a token list at the top-level punctuation `separator` (outside any brackets)."""
    parts, depth, start = [], 0, 0
    for j, (kind, value) in enumerate(toks):
        if kind != "punct":
            continue
        if value in OPEN:
            depth += 1
        elif value in CLOSE:
            depth -= 1
        elif depth == 0 and value == separator:
            parts.append(toks[start:j])
            start = j + 1
    parts.append(toks[start:])
    return parts


def alternatives(expr):
    """The values an expression can take: both branches of a top-level `c ? a : b`."""
    depth, question, nested = 0, None, 0
    for j, (kind, value) in enumerate(expr):
        if kind != "punct":
            continue
        if value in OPEN:
            depth += 1
        elif value in CLOSE:
            depth -= 1
        elif depth == 0 and value == "?":
            if question is None:
                question = j
            else:
                nested += 1
        elif depth == 0 and value == ":" and question is not None:
            if nested:
                nested -= 1
            else:
                return alternatives(expr[question + 1 : j]) + alternatives(expr[j + 1 :])
    return [expr]


def constants(toks):
    """Names that a `constexpr` declaration binds to a single string literal."""
    found = {}
    for j in range(len(toks) - 3):
        if (toks[j][0] == "name" and toks[j + 1] == ("punct", "=")
                and toks[j + 2][0] == "string" and toks[j + 3] == ("punct", ";")):
            start = j
            while start > 0 and toks[start - 1][1] not in (";", "{", "}"):
                start -= 1
            if ("name", "constexpr") in toks[start:j]:
                found[toks[j][1]] = toks[j + 2][1]
    return found


def pattern(expr, consts):
    """The message pattern of one alternative, or None when it holds no literal text."""
    text, literal = "", False
    terms = split_top(expr, "+")
    for term in terms:
        if [value for _, value in term[:4]] == ["std", "::", "string", "("] and term[-1][1] == ")":
            term = term[4:-1]  # std::string("...")
        if term and all(kind == "string" for kind, _ in term):
            text += "".join(value for _, value in term)
            literal = True
        elif len(term) == 1 and term[0][0] == "name" and term[0][1] in consts:
            text += consts[term[0][1]]
            literal = True
        elif not text.endswith("{}"):
            text += "{}"
    return text if literal else None


def enclosing_parameters(toks, i):
    """(name, parameter names) of each function whose body encloses token i, innermost first."""
    found, depth = [], 0
    for j in range(i - 1, -1, -1):
        kind, value = toks[j]
        if kind != "punct" or value not in OPEN + CLOSE:
            continue
        if value in CLOSE:
            depth += 1
            continue
        if depth > 0:
            depth -= 1
            continue
        # An unclosed "{": a function body when "name(parameters) [const ...]" comes before it.
        k = j - 1
        while k >= 0 and toks[k][1] in ("const", "override", "noexcept", "final"):
            k -= 1
        if value != "{" or k < 0 or toks[k][1] != ")":
            continue
        start = opening(toks, k)
        if start >= 1 and toks[start - 1][0] == "name":
            # A parameter's name is its last token, or the one before a default value.
            names = [p[-1][1] if ("punct", "=") not in p else p[p.index(("punct", "=")) - 1][1]
                     for p in split_top(toks[start + 1 : k], ",") if p]
            found.append((toks[start - 1][1], names))
    return found


def messages(text):
    """The message patterns that one source file gives to a sink."""
    toks = tokens(text)
    consts = constants(toks)
    sinks = {"VisionHelperError": 0}
    result = set()
    changed = True
    while changed:  # until no new wrapper of a sink turns up
        changed = False
        for i, (kind, value) in enumerate(toks):
            argument = None
            if kind == "name" and value in sinks and i + 1 < len(toks) and toks[i + 1][1] == "(":
                args = split_top(toks[i + 2 : closing(toks, i + 1)], ",")
                if sinks[value] < len(args):
                    argument = args[sinks[value]]
            elif (toks[i] == ("punct", "{") and i + 2 < len(toks)
                  and toks[i + 1] == ("string", "error") and toks[i + 2] == ("punct", ",")):
                argument = toks[i + 3 : closing(toks, i)]
            if argument is None:
                continue
            for alternative in alternatives(argument):
                found = pattern(alternative, consts)
                if found is not None:
                    result.add(found)
                    continue
                names = [t[1] for t in alternative if t[0] == "name"]
                if len(names) != 1 or names == ["std"]:
                    continue
                for function, params in enclosing_parameters(toks, i):
                    if names[0] in params and function not in sinks:
                        sinks[function] = params.index(names[0])
                        changed = True
                        break
    return result


def documented(markdown):
    """The message patterns in the first column of the tables under "## Messages"."""
    section = re.search(r"^## Messages\s*$(.*?)(?=^## |\Z)", markdown, re.MULTILINE | re.DOTALL)
    if not section:
        return None
    found = set()
    for line in section.group(1).splitlines():
        cell = re.match(r"\|\s*`([^`]+)`\s*\|", line)
        if cell:
            found.add(re.sub(r"<[^<>]+>", "{}", cell.group(1)))
    return found


SELF_TEST = r'''
#include "server/vision_helper_error.h"  // "Not a message."
constexpr const char* kBig = "The thing is too large.";
constexpr std::int64_t kLimit = 100'000'000;
// throw VisionHelperError("Only in a comment.");
/* throw VisionHelperError("Only in a block comment."); */
Json failure(const std::string& id, const std::string& error) {
  return Json{{"id", id}, {"ok", false}, {"error", error}};
}
[[noreturn]] std::optional<int> fail(const std::string& message) {
  throw VisionHelperError(message);
}
void run(const Request& request, int code) {
  const char* url = "http://example.org/\"quoted\"";  // "Not a message either."
  std::string name = "manifest.json";
  if (code > kLimit) fail(code > 2 ? kBig : code > 3 ? std::string("Three.") : errorText(code));
  if (code == 0) throw VisionHelperError("Could not write " + name + ".");
  if (code == 1) fail("Decoding failed.");
  if (code == 2) throw VisionHelperError("Unknown kind " + request.kind + ".");
  if (code == 3) throw VisionHelperError(error.what());
  if (code == 4) send(failure(request.id, "Unknown op " + request.op + "."));
  if (code == 5) send(Json{{"ok", false}, {"error", "Unreadable request."}});
  if (code == 6) throw VisionHelperError(R"(A raw "text".)");
}
'''

SELF_TEST_EXPECTED = {
    "The thing is too large.", "Three.", "Could not write {}.", "Decoding failed.",
    "Unknown kind {}.", "Unknown op {}.", "Unreadable request.", 'A raw "text".',
}


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    got = messages(SELF_TEST)
    if got != SELF_TEST_EXPECTED:
        print("The checker misreads its own test snippet:")
        for text in sorted(got - SELF_TEST_EXPECTED):
            print(f"  found but not a message: {text!r}")
        for text in sorted(SELF_TEST_EXPECTED - got):
            print(f"  missed: {text!r}")
        return 1

    root = Path(sys.argv[1])
    in_source = set()
    for path in sorted((root / "src").rglob("*")):
        if path.suffix in (".cpp", ".h"):
            in_source |= messages(path.read_text(encoding="utf-8"))
    doc_path = root / "docs" / "protocol.md"
    in_doc = documented(doc_path.read_text(encoding="utf-8"))
    if in_doc is None:
        print(f"{doc_path} has no '## Messages' section")
        return 1

    problems = []
    for text in sorted(set(NOT_SENT) - in_source):
        problems.append(f"  listed as not sent, but no longer in src/: {text!r}")
    sent = in_source - set(NOT_SENT)
    for text in sorted(sent - in_doc):
        problems.append(f"  in src/, missing from docs/protocol.md: {text!r}")
    for text in sorted(in_doc - sent):
        problems.append(f"  in docs/protocol.md, not sent by src/: {text!r}")
    if problems:
        print("Messages in the source and in docs/protocol.md disagree ({} = a placeholder):")
        print("\n".join(problems))
        return 1
    print(f"{len(sent)} messages agree between src/ and docs/protocol.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
