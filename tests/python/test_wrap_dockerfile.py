"""wrap_dockerfile: the task's Dockerfile with the redave stanza appended, or a refusal."""

from __future__ import annotations

import random

import dockerfile
import pytest

import tarnwick
from tarnwick import wrap_dockerfile

STANZA = (
    "COPY redave /redave\n"
    "RUN chmod 0755 /redave\n"
    "ENV REDAVE_PORT={port}\n"
    "ENV REDAVE_LOG=info\n"
    "EXPOSE {port}\n"
    "ENTRYPOINT []\n"
    'CMD ["/redave"]\n'
)


def stanza(port=9000, workdir=None):
    s = STANZA.format(port=port)
    if workdir:
        s = s.replace("RUN chmod 0755 /redave\n", f"RUN chmod 0755 /redave\nRUN mkdir -p {workdir}\nWORKDIR {workdir}\n")
    return s


@pytest.mark.parametrize(
    "task,kwargs,expected",
    [
        ("FROM alpine", {}, "FROM alpine\n" + stanza()),
        ("FROM alpine\r\n", {}, "FROM alpine\r\n" + stanza()),
        ("FROM --platform=linux/arm64 alpine\n", {}, "FROM --platform=linux/arm64 alpine\n" + stanza()),
        ("FROM a\nUSER app\nRUN x\nUSER root\n", {}, "FROM a\nUSER app\nRUN x\nUSER root\n" + stanza()),
        ("FROM a\nUSER app\n", {}, "FROM a\nUSER app\nUSER root\n" + stanza()),
        ("FROM a\nUSER root:staff\n", {}, "FROM a\nUSER root:staff\nUSER root\n" + stanza()),
        ("FROM a\nUSER 0:0\n", {}, "FROM a\nUSER 0:0\n" + stanza()),
        ("FROM a\nUSER app\nUSER\n", {}, "FROM a\nUSER app\nUSER\n" + stanza()),
        ("FROM a\nRUN <<-EOF\n\t\tEOF\n", {}, "FROM a\nRUN <<-EOF\n\t\tEOF\n" + stanza()),
        ("FROM a\nRUN <<A <<B\nA\nB\n", {}, "FROM a\nRUN <<A <<B\nA\nB\n" + stanza()),
        ("FROM a\nRUN a \\\n# note\n  b\n", {}, "FROM a\nRUN a \\\n# note\n  b\n" + stanza()),
        ("# escape=`\nFROM a\nRUN x \\\n", {}, "# escape=`\nFROM a\nRUN x \\\n" + stanza()),
        # An escape directive after a blank line is no directive: the backtick ends nothing.
        ("\n# escape=`\nFROM a\nRUN x `\n", {}, "\n# escape=`\nFROM a\nRUN x `\n" + stanza()),
        ("FROM a\n", {"port": None}, "FROM a\n" + stanza(9000)),
        ("FROM a\n", {"port": 8080}, "FROM a\n" + stanza(8080)),
        ("FROM a\n", {"workdir": ""}, "FROM a\n" + stanza()),
        ("FROM a\n", {"workdir": "/srv/app"}, "FROM a\n" + stanza(workdir="/srv/app")),
        ("FROM a\nWORKDIR /w\n", {"inherit_workdir": True}, "FROM a\nWORKDIR /w\n" + stanza()),
        ("FROM a\n", {"workdir": "/w", "inherit_workdir": True}, "FROM a\n" + stanza(workdir="/w")),
    ],
)
def test_wrapped_texts(task, kwargs, expected):
    assert wrap_dockerfile(task, **kwargs) == expected


@pytest.mark.parametrize(
    "task,kwargs,starts",
    [
        ("", {}, "the task Dockerfile has no FROM"),
        ("FROM\n", {}, "the task Dockerfile has no FROM"),
        ("FROM a\nRUN <<EOF\n  EOF\n", {}, 'the task Dockerfile ends inside a heredoc that is never terminated (no line "EOF" closes it)'),
        ("FROM a\nRUN <<A <<B\nB\nA\n", {}, 'the task Dockerfile ends inside a heredoc that is never terminated (no line "B"'),
        ("FROM a\nRUN x \\\n", {}, "the task Dockerfile's last instruction ends with a line continuation ('\\\\'), so"),
        ("# escape=`\nFROM a\nRUN x `\n", {}, "the task Dockerfile's last instruction ends with a line continuation ('`')"),
        ("FROM a\nENV REDAVE_SSE_KEEPALIVE_SECS=60\n", {}, None),
        ("FROM a\n", {"port": 0}, "port is 0, under the PortNumber minimum of 1"),
        ("FROM a\n", {"workdir": "srv"}, 'the workdir "srv" is not one absolute path.'),
        ("FROM a\n", {"workdir": "/a b"}, 'the workdir "/a b" is not one absolute path.'),
        ("FROM a\n", {"workdir": "/a\nRUN x"}, 'the workdir "/a\\nRUN x" is not one absolute path.'),
        ("FROM a\n# WORKDIR /w\n", {"inherit_workdir": True}, "inherit_workdir was requested but the task Dockerfile sets no WORKDIR"),
        ("FROM a\nWORKDIR\n", {"inherit_workdir": True}, "inherit_workdir was requested"),
    ],
)
def test_refusals(task, kwargs, starts):
    with pytest.raises(tarnwick.InvalidArgError) as e:
        wrap_dockerfile(task, **kwargs)
    if starts is not None:
        assert str(e.value).startswith(starts)


def test_argument_types():
    with pytest.raises(OverflowError):
        wrap_dockerfile("FROM a", port=70000)
    with pytest.raises(TypeError):
        wrap_dockerfile(b"FROM a")
    with pytest.raises(TypeError):
        wrap_dockerfile("FROM a", 9000)  # port is keyword-only


WORDS = ["FROM a", "RUN echo hi", "USER app", "USER root", "COPY x /x", "WORKDIR /w", "# comment", "",
         "RUN <<EOF", "EOF", "RUN <<-EOT", "\tEOT", "RUN a \\", "  b", "ADD <<X", "X"]


def test_the_go_parser_keeps_the_stanza_whole():
    rng = random.Random(7)
    checked = 0
    for _ in range(300):
        task = "\n".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))
        try:
            out = wrap_dockerfile(task)
        except tarnwick.InvalidArgError as e:
            text = str(e)
            if "heredoc" in text or "continuation" in text:
                # Appended blindly, the stanza would be swallowed or the text refused by the parser.
                try:
                    parsed = dockerfile.parse_string(task + ("" if task.endswith("\n") else "\n") + stanza())
                except dockerfile.GoParseError:
                    continue
                assert not any(c.cmd.lower() == "copy" and c.value == ("redave", "/redave") for c in parsed[-7:-6])
            continue
        parsed = dockerfile.parse_string(out)
        tail = [(c.cmd.lower(), c.value) for c in parsed[-7:]]
        assert tail == [("copy", ("redave", "/redave")), ("run", ("chmod 0755 /redave",)), ("env", ("REDAVE_PORT", "9000")),
                        ("env", ("REDAVE_LOG", "info")), ("expose", ("9000",)), ("entrypoint", ()), ("cmd", ("/redave",))], out
        checked += 1
    assert checked > 30
