"""The README's examples, run as a reader would run them, against the text
the README shows. The expected text is read from the README itself, so the
tests follow it wherever an example moves."""

from __future__ import annotations

import builtins
import re
import shlex
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple


ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"

FENCE = re.compile(r"^(?P<indent> *)```(?P<lang>\S*)\s*$")


class Block(NamedTuple):
    line: int  # of the first line of the body, counting from 1
    lead: str  # the prose between the previous block and this one
    lang: str
    body: str


def readme_blocks() -> list[Block]:
    blocks: list[Block] = []
    lead: list[str] = []
    body: list[str] | None = None
    indent = lang = ""
    start = 0
    for number, line in enumerate(README.read_text(encoding="utf-8").splitlines(keepends=True), 1):
        fence = FENCE.match(line)
        if body is None:
            if fence:
                body, indent, lang, start = [], fence["indent"], fence["lang"], number + 1
            else:
                lead.append(line)
        elif fence and fence["indent"] == indent and not fence["lang"]:
            blocks.append(Block(start, "".join(lead), lang, "".join(body)))
            body, lead = None, []
        else:
            body.append(line[len(indent):] if line.startswith(indent) else line)
    assert body is None, f"README.md: the block opened at line {start - 1} is not closed"
    return blocks


class Example(NamedTuple):
    line: int
    source: str
    expected: str


def pycon_examples(block: Block) -> list[Example]:
    """A prompt line (with its continuation lines) and the output up to the next prompt."""
    examples: list[Example] = []
    for offset, line in enumerate(block.body.splitlines(keepends=True)):
        if line.startswith(">>>"):
            examples.append(Example(block.line + offset, line[4:], ""))
        elif line.startswith("...") and examples and not examples[-1].expected:
            examples[-1] = examples[-1]._replace(source=examples[-1].source + line[4:])
        else:
            assert examples, f"README.md:{block.line + offset}: output before the first prompt"
            examples[-1] = examples[-1]._replace(expected=examples[-1].expected + line)
    return examples


def test_pycon_examples_print_what_the_readme_shows(tmp_path, monkeypatch, capfdbinary):
    # One namespace for the whole README, in order, as one interactive session;
    # file descriptor 1 is captured, so print_align_map's text is compared too.
    monkeypatch.chdir(tmp_path)  # the examples write files into the working folder
    monkeypatch.setattr(builtins, "_", None, raising=False)
    namespace: dict = {"__name__": "__main__"}
    examples = [e for block in readme_blocks() if block.lang == "pycon" for e in pycon_examples(block)]
    assert examples, "README.md has no pycon example"
    capfdbinary.readouterr()
    for example in examples:
        exec(compile(example.source, f"README.md:{example.line}", "single"), namespace)
        sys.stdout.flush()
        out, err = capfdbinary.readouterr()
        assert (out.decode("utf-8"), err) == (example.expected, b""), f"README.md:{example.line}: {example.source}"


def block_led_by(words: str, lang: str) -> Block:
    """The one block of `lang` whose lead mentions `words`."""
    found = [b for b in readme_blocks() if b.lang == lang and words in b.lead]
    assert len(found) == 1, f"README.md: {len(found)} {lang} blocks after a mention of {words}"
    return found[0]


def test_example_script_prints_what_the_readme_shows(tmp_path):
    [text] = [b for b in readme_blocks() if b.lang == "text" and re.search(r"`python examples/\S+\.py` prints", b.lead)]
    script = re.search(r"`python (examples/\S+\.py)` prints", text.lead)[1]
    result = subprocess.run(
        [sys.executable, str(ROOT / script)], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == text.body


def annotate_command() -> tuple[Block, list[str]]:
    """The README's runnable tessaly-annotate example: the shell block whose
    command writes a table, its arguments split as the shell would."""
    found = []
    for block in readme_blocks():
        if block.lang != "sh":
            continue
        for command in block.body.replace("\\\n", " ").splitlines():
            words = shlex.split(command, comments=True)
            if words[:1] == ["tessaly-annotate"] and "--tsv" in words:
                found.append((block, words[1:]))
    assert len(found) == 1, f"README.md: {len(found)} tessaly-annotate examples that write a table"
    return found[0]


def test_annotate_example_writes_what_the_readme_shows(tmp_path):
    block, args = annotate_command()
    # Paths with a folder in them are the repository's files (the inputs);
    # bare names are what the example writes, into a folder of the test's own.
    args = [str(ROOT / a) if "/" in a and (ROOT / a).exists() else a for a in args]
    result = subprocess.run(
        [sys.executable, "-m", "tessaly_annotate", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, f"README.md:{block.line}\n{result.stderr}"

    [summary] = [b for b in readme_blocks() if b.lang == "text" and b.body.startswith("tessaly-annotate: ")]
    assert result.stderr.splitlines()[-1:] == summary.body.splitlines()

    table = args[args.index("--tsv") + 1]
    expected = block_led_by(f"`{table}`", "text").body
    assert (tmp_path / table).read_text(encoding="utf-8") == expected
    for option in ("--gff3", "--genbank", "--map"):
        if option in args:
            assert (tmp_path / args[args.index(option) + 1]).exists(), option

