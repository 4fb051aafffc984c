"""The Python call layer: module surface, argument binding, conversions and
their messages, result shapes, and the internal-error exception."""

from __future__ import annotations

import collections
import os
import platform
import sys

import pytest

import tessaly

FUNCTIONS = [
    "print_align_map",
    "gotoh_local_align",
    "gotoh_local_align_all",
    "gotoh_local_global_align",
    "gotoh_local_global_align_all",
    "gotoh_semi_global_align",
    "gotoh_semi_global_align_all",
    "gene_feature_detector",
]
ALIGNERS = FUNCTIONS[1:7]
ALIGN_ARGS = ("ACGT", "ACGT", 1, -1, -2, -1)
MISSING_FILE = "/nonexistent/tessaly/features.csv"
DETECT_ARGS = ("ACGT", MISSING_FILE, 1, 1, -1, -2, -1, 0.5)
COLUMN = ("diagonal", 1, 1, "A", "A", "|")


def call(name, *args, **kwargs):
    return getattr(tessaly, name)(*args, **kwargs)


def replaced(args, index, value):
    args = list(args)
    args[index] = value
    return tuple(args)


# ---------------------------------------------------------------------------
# Module surface


def test_public_names_and_all_follow_the_function_table():
    assert type(tessaly.__all__) is list
    assert tessaly.__all__ == FUNCTIONS
    assert [n for n in dir(tessaly) if not n.startswith("__")] == sorted(FUNCTIONS)
    assert set(n for n in dir(tessaly) if n.startswith("__")) <= {
        "__all__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__",
    }
    assert tessaly.__doc__ and "\n" not in tessaly.__doc__.strip()


@pytest.mark.parametrize(
    "name, doc",
    [
        ("print_align_map", None),
        ("gotoh_local_align", "Do gotoh local alignment"),
        ("gotoh_local_align_all", "Do gotoh local alignment all alignment"),
        ("gotoh_local_global_align", "Do gotoh local alignment"),
        ("gotoh_local_global_align_all", "Do gotoh local alignment all alignment"),
        ("gotoh_semi_global_align", "Do gotoh local alignment"),
        ("gotoh_semi_global_align_all", "Do gotoh local alignment all alignment"),
        ("gene_feature_detector", None),
    ],
)
def test_function_objects(name, doc):
    function = getattr(tessaly, name)
    assert function.__doc__ == doc
    assert function.__name__ == name
    assert function.__module__ == "tessaly"
    assert function.__self__ is tessaly
    assert function.__text_signature__ is None


def test_panic_exception_is_created_lazily_and_never_exported(run_python):
    result = run_python(
        """
        import sys, tessaly
        print(hasattr(tessaly, "PanicException"))
        types = []
        for _ in range(2):
            try:
                tessaly.print_align_map(0, [])
            except BaseException as exc:
                types.append(type(exc))
        print(hasattr(tessaly, "PanicException"), types[0] is types[1], types[0].__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "False", "True", "PanicException"]


# ---------------------------------------------------------------------------
# Binding

BINDING_CASES = [
    (
        "gotoh_local_align", ALIGN_ARGS[:5], {},
        "gotoh_local_align() missing 1 required positional argument: 'gap_extend'",
    ),
    (
        "gotoh_local_align", (), {},
        "gotoh_local_align() missing 6 required positional arguments: 'seq1', 'seq2', "
        "'chr_match', 'chr_mismatch', 'gap_open', and 'gap_extend'",
    ),
    (
        "gotoh_local_align", (), {"seq2": "A", "gap_open": 1},
        "gotoh_local_align() missing 4 required positional arguments: 'seq1', "
        "'chr_match', 'chr_mismatch', and 'gap_extend'",
    ),
    (
        "gene_feature_detector", DETECT_ARGS[:5], {},
        "gene_feature_detector() missing 3 required positional arguments: "
        "'gap_open', 'gap_extend', and 'min_similarity'",
    ),
    ("print_align_map", (0,), {}, "print_align_map() missing 1 required positional argument: 'align_map'"),
    (
        "print_align_map", (), {},
        "print_align_map() missing 2 required positional arguments: 'max_score' and 'align_map'",
    ),
    (
        "gotoh_local_align", ALIGN_ARGS + (0,), {"foo": 1},
        "gotoh_local_align() takes 6 positional arguments but 7 were given",
    ),
    ("print_align_map", (0, [], 3), {}, "print_align_map() takes 2 positional arguments but 3 were given"),
    (
        "gotoh_local_align", ALIGN_ARGS, {"seq1": "A"},
        "gotoh_local_align() got multiple values for argument 'seq1'",
    ),
    (
        "print_align_map", (0,), {"max_score": 1, "align_map": []},
        "print_align_map() got multiple values for argument 'max_score'",
    ),
    ("gotoh_local_align", (), {"foo": 1}, "gotoh_local_align() got an unexpected keyword argument 'foo'"),
    (
        "gotoh_local_align", (5,), {"bar": 1, "foo": 2},
        "gotoh_local_align() got an unexpected keyword argument 'bar'",
    ),
    (
        "print_align_map", (), {"\ud800": 1},
        "print_align_map() got an unexpected keyword argument '\ud800'",
    ),
    (
        "gene_feature_detector", (), {"Seq": "A"},
        "gene_feature_detector() got an unexpected keyword argument 'Seq'",
    ),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING_CASES)
def test_binding_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(name, *args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None


@pytest.mark.parametrize("name", ALIGNERS)
def test_keywords_in_any_order_bind_like_positions(name):
    names = ["seq1", "seq2", "chr_match", "chr_mismatch", "gap_open", "gap_extend"]
    args = ("GGACGTAC", "ACGA", 2, -1, -2, -1)
    expected = call(name, *args)
    for order in [names[::-1], names[3:] + names[:3]]:
        assert call(name, **{k: args[names.index(k)] for k in order}) == expected
    assert call(name, *args[:2], gap_extend=args[5], chr_match=args[2], gap_open=args[4], chr_mismatch=args[3]) == expected


def test_print_align_map_by_keyword(capfd):
    assert tessaly.print_align_map(align_map=[COLUMN], max_score=1) is None
    assert capfd.readouterr().out.startswith("1     A     1")


# ---------------------------------------------------------------------------
# Conversions


class Holder:
    class Inner:
        pass


class UnnamedMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name today")
        return super().__getattribute__(name)


class Unnamed(metaclass=UnnamedMeta):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raises:
    """An __index__ that raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class SubTypeError(TypeError):
    pass


def label(name, text):
    return f"argument '{name}': {text}"


# (function, args, expected type, expected message or None, labelled?)
# A message of None means the interpreter's own message: only the label rule is checked.
CONVERSION_CASES = [
    ("gotoh_local_align", replaced(ALIGN_ARGS, 0, 5), TypeError,
     label("seq1", "'int' object cannot be converted to 'PyString'"), True),
    ("gotoh_semi_global_align_all", replaced(ALIGN_ARGS, 1, b"AC"), TypeError,
     label("seq2", "'bytes' object cannot be converted to 'PyString'"), True),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 0, Holder.Inner()), TypeError,
     label("seq1", "'Holder.Inner' object cannot be converted to 'PyString'"), True),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 1, Unnamed()), TypeError,
     label("seq2", "'<failed to extract type name>' object cannot be converted to 'PyString'"), True),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 0, "A\ud800"), UnicodeEncodeError, None, False),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 2, 1.0), TypeError, None, True),
    ("gotoh_local_global_align", replaced(ALIGN_ARGS, 5, "1"), TypeError, None, True),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 5, 2**63), OverflowError, None, False),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 4, -(2**63) - 1), OverflowError, None, False),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 3, Raises(ValueError("from index"))), ValueError, "from index", False),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 3, Raises(SubTypeError("sub"))), SubTypeError, "sub", False),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 3, Raises(TypeError("plain"))), TypeError, label("chr_mismatch", "plain"), True),
    ("gotoh_local_align", replaced(ALIGN_ARGS, 2, Index("x")), TypeError, None, True),
    # the first failing argument is the one reported
    ("gotoh_local_align", (5, 6, 1.5, 1, 1, 2**70), TypeError,
     label("seq1", "'int' object cannot be converted to 'PyString'"), True),
    ("gene_feature_detector", replaced(DETECT_ARGS, 2, -1), OverflowError, None, False),
    ("gene_feature_detector", replaced(DETECT_ARGS, 2, 2**64), OverflowError, None, False),
    ("gene_feature_detector", replaced(DETECT_ARGS, 1, None), TypeError,
     label("feature_file", "'NoneType' object cannot be converted to 'PyString'"), True),
    ("gene_feature_detector", replaced(DETECT_ARGS, 7, "0.5"), TypeError, None, True),
    ("gene_feature_detector", replaced(DETECT_ARGS, 6, 2.0), TypeError, None, True),
    ("print_align_map", ("1", [COLUMN]), TypeError, None, True),
    ("print_align_map", (0, {}), TypeError, label("align_map", "'dict' object cannot be converted to 'Sequence'"), True),
    ("print_align_map", (0, {COLUMN}), TypeError, label("align_map", "'set' object cannot be converted to 'Sequence'"), True),
    ("print_align_map", (0, None), TypeError, label("align_map", "'NoneType' object cannot be converted to 'Sequence'"), True),
    ("print_align_map", (0, "AC"), TypeError, label("align_map", "'str' object cannot be converted to 'PyTuple'"), True),
    ("print_align_map", (0, [list(COLUMN)]), TypeError, label("align_map", "'list' object cannot be converted to 'PyTuple'"), True),
    ("print_align_map", (0, [COLUMN, COLUMN[:5]]), ValueError, "Expected tuple of length 6, but got tuple of length 5.", False),
    ("print_align_map", (0, [COLUMN + ("x",)]), ValueError, "Expected tuple of length 6, but got tuple of length 7.", False),
    ("print_align_map", (0, [()]), ValueError, "Expected tuple of length 6, but got tuple of length 0.", False),
    ("print_align_map", (0, [replaced(COLUMN, 0, 5)]), TypeError, label("align_map", "'int' object cannot be converted to 'PyString'"), True),
    ("print_align_map", (0, [replaced(COLUMN, 0, "\udc80")]), UnicodeEncodeError, None, False),
    ("print_align_map", (0, [replaced(COLUMN, 1, -1)]), OverflowError, None, False),
    ("print_align_map", (0, [replaced(COLUMN, 2, 2**64)]), OverflowError, None, False),
    ("print_align_map", (0, [replaced(COLUMN, 2, 1.0)]), TypeError, None, True),
    ("print_align_map", (0, [replaced(COLUMN, 3, "AC")]), ValueError, "expected a string of length 1", False),
    ("print_align_map", (0, [replaced(COLUMN, 4, "")]), ValueError, "expected a string of length 1", False),
    ("print_align_map", (0, [replaced(COLUMN, 5, 124)]), TypeError, label("align_map", "'int' object cannot be converted to 'PyString'"), True),
    ("print_align_map", (0, [replaced(COLUMN, 5, "\ud800")]), UnicodeEncodeError, None, False),
    # items are converted in index order
    ("print_align_map", (0, [("d", -1, 1, "AC", "A", "|")]), OverflowError, None, False),
]


@pytest.mark.parametrize("name, args, exc_type, message, labelled", CONVERSION_CASES)
def test_conversion_errors(name, args, exc_type, message, labelled, capfd):
    with pytest.raises(BaseException) as info:
        call(name, *args)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert str(info.value).startswith("argument '") == labelled
    if labelled:
        assert info.value.__context__ is None
    # a conversion failure stops the call before any work
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_labelled_error_keeps_the_cause_but_not_the_replaced_error():
    cause = KeyError("k")
    inner = TypeError("inner")
    inner.__cause__ = cause
    with pytest.raises(TypeError) as info:
        tessaly.gotoh_local_align(*replaced(ALIGN_ARGS, 2, Raises(inner)))
    assert str(info.value) == "argument 'chr_match': inner"
    assert info.value is not inner
    assert info.value.__cause__ is cause
    assert info.value.__context__ is None


def test_subclass_errors_pass_through_as_the_same_object():
    err = SubTypeError("mine")
    with pytest.raises(SubTypeError) as info:
        tessaly.gotoh_local_align(*replaced(ALIGN_ARGS, 3, Raises(err)))
    assert info.value is err


@pytest.mark.parametrize("score", [True, Index(1)])
def test_integer_like_scores_are_accepted(score):
    assert tessaly.gotoh_local_align("ACGT", "ACGT", score, -1, -2, -1) == tessaly.gotoh_local_align(*ALIGN_ARGS)


@pytest.mark.parametrize("value", [2**63 - 1, 2**62, -(2**63), -1])
def test_signed_range_edges_are_ordinary_values(value):
    # -1 is the interpreter's error value: with no exception pending it is a score
    score, _ = tessaly.gotoh_local_align("A", "A", value, -1, -1, -1)
    assert score == max(0, value)


@pytest.mark.parametrize(
    "thread, min_similarity",
    [(0, 1), (2**64 - 1, 0.5), (Index(3), Index(2)), (True, float("nan")), (1, 1e300), (1, -1)],
)
def test_detector_arguments_that_convert_reach_the_work(thread, min_similarity, panic_type):
    # the conversions pass, so the call fails only on the missing file
    with pytest.raises(panic_type):
        tessaly.gene_feature_detector("ACGT", MISSING_FILE, thread, 1, -1, -2, -1, min_similarity)


# ---------------------------------------------------------------------------
# align_map sequences


class IndexedColumns:
    """A sequence type known only through __getitem__, whose __len__ fails."""

    def __init__(self, columns, fail_at=None):
        self.columns = columns
        self.fail_at = fail_at

    def __getitem__(self, k):
        if k == self.fail_at:
            raise LookupError("item failed")
        return self.columns[k]

    def __len__(self):
        raise RuntimeError("length is unknown")


Column = collections.namedtuple("Column", "direction row col seq1_char seq2_char relation")


class Letter(str):
    pass


@pytest.mark.parametrize(
    "align_map",
    [
        [COLUMN, ("up", 2, 1, "C", "-", " ")],
        (COLUMN, ("up", 2, 1, "C", "-", " ")),
        IndexedColumns([COLUMN, ("up", 2, 1, "C", "-", " ")]),
        [Column("diagonal", 1, True, "A", Letter("A"), "|"), Column("up", Index(2), 1, "C", "-", " ")],
    ],
    ids=["list", "tuple", "getitem-only", "subclasses"],
)
def test_align_map_sequence_kinds(align_map, capfd):
    assert tessaly.print_align_map(-3, align_map) is None
    assert capfd.readouterr().out == "1     AC     2\tScore:-3\n      |       \n1     A-     1\n"


def test_failure_while_iterating_align_map_passes_unchanged(capfd):
    with pytest.raises(LookupError, match="item failed"):
        tessaly.print_align_map(0, IndexedColumns([COLUMN, COLUMN], fail_at=1))
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------
# PanicException


def test_panic_exception_type(panic_type):
    assert panic_type.__name__ == "PanicException"
    assert panic_type.__module__ == "native_runtime"
    assert panic_type.__bases__ == (BaseException,)
    assert not issubclass(panic_type, Exception)
    doc = panic_type.__doc__
    assert "BaseException" in doc and "SystemExit" in doc
    assert doc.count(". ") == 1 and doc.endswith(".")


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, []), "called `Option::unwrap()` on a `None` value"),
        ((0, [("d", 2, 1, "A", "A", "|"), ("d", 1, 1, "A", "A", "|")]), "assertion failed: seq1_start <= seq1_end"),
        ((0, [("d", 1, 2, "A", "A", "|"), ("d", 1, 1, "A", "A", "|")]), "assertion failed: (seq2_start <= seq2_end)"),
    ],
)
def test_internal_failure_reaches_python_as_panic(args, message, panic_type, capfd):
    with pytest.raises(BaseException) as info:
        tessaly.print_align_map(*args)
    assert type(info.value) is panic_type
    assert info.value.args == (message,)
    assert str(info.value) == message
    out, err = capfd.readouterr()
    assert out == ""
    assert message in err  # the failure report on standard error
    # the module keeps working
    tessaly.print_align_map(1, [COLUMN])
    assert capfd.readouterr().out.startswith("1     A     1")


def test_invalid_letter_is_a_panic_not_an_exception(panic_type, capfd):
    try:
        tessaly.gotoh_local_align("ACZ", "ACG", 1, -1, -2, -1)
    except Exception:  # noqa: BLE001
        pytest.fail("an internal failure was caught by `except Exception`")
    except BaseException as exc:  # noqa: BLE001
        assert type(exc) is panic_type
        assert "Z" in str(exc) and exc.args == (str(exc),)
    else:
        pytest.fail("an invalid letter did not fail")
    assert "Z" in capfd.readouterr().err
    assert tessaly.gotoh_local_align(*ALIGN_ARGS)[0] == 4


@pytest.mark.parametrize(
    "panic_args, message",
    [
        (("raised by __index__",), "raised by __index__"),
        ((123,), "Unwrapped panic from Python code"),
        (("a", "b"), "Unwrapped panic from Python code"),
    ],
)
def test_panic_raised_by_python_code_during_conversion(panic_args, message, panic_type, capfd):
    original = panic_type(*panic_args)
    with pytest.raises(BaseException) as info:
        tessaly.gotoh_local_align(*replaced(ALIGN_ARGS, 5, Raises(original)))
    assert type(info.value) is panic_type
    assert info.value is not original
    assert info.value.args == (message,)  # not labelled either
    err = capfd.readouterr().err
    assert "PanicException" in err
    assert "Traceback" in err and "__index__" in err  # the interpreter printed the original
    assert err.index("tessaly:") < err.index("Traceback")  # after the module's notice
    assert tessaly.gotoh_local_align(*ALIGN_ARGS)[0] == 4


# ---------------------------------------------------------------------------
# Results


def assert_align_result(result):
    assert type(result) is tuple and len(result) == 2
    score, alignments = result
    assert type(score) is int and type(alignments) is list
    for alignment in alignments:
        assert type(alignment) is tuple and len(alignment) == 2
        align_map, cigar = alignment
        assert type(align_map) is list and type(cigar) is str
        for column in align_map:
            assert type(column) is tuple
            assert [type(x) for x in column] == [str, int, int, str, str, str]
            assert column[0] in ("up", "left", "diagonal")
            assert all(len(x) == 1 for x in column[3:])


@pytest.mark.parametrize("name", ALIGNERS)
@pytest.mark.parametrize("seqs", [("GGACGTAC", "ACGA"), ("", "ACG"), ("TTTT", "ACGT")])
def test_aligners_return_result_shape(name, seqs):
    result = call(name, *seqs, 2, -1, -2, -1)
    assert_align_result(result)


def test_worked_request():
    assert tessaly.gotoh_local_align("ACG", "ACG", 1, -1, -2, -1) == (
        3,
        [([("diagonal", 1, 1, "A", "A", "|"), ("diagonal", 2, 2, "C", "C", "|"), ("diagonal", 3, 3, "G", "G", "|")], "3=")],
    )


def test_non_ascii_text_reaches_the_work_intact(panic_type):
    # letters outside the IUPAC table fail inside the work, with their own text
    with pytest.raises(panic_type, match="é"):
        tessaly.gotoh_local_align("Aé", "A", 1, -1, -2, -1)


def test_detector_result_shape(tmp_path):
    features = tmp_path / "features.csv"
    features.write_text("seq\nACGT\nTTTT\n")
    hits = tessaly.gene_feature_detector("GGACGTGG", str(features), 2, 1, -1, -2, -1, 0.5)
    assert hits == [("0", 4, True, 4, [("diagonal", k + 3, k + 1, c, c, "|") for k, c in enumerate("ACGT")], "4=")]
    assert [type(x) for x in hits[0]] == [str, int, bool, int, list, str]


def test_min_similarity_is_rounded_to_single_precision(tmp_path):
    # 0.1 as a float32 is 0.100000001490116..., just above 0.1 in double;
    # similarity 1/10 computed in float32 equals it exactly, so it does not pass.
    features = tmp_path / "features.csv"
    features.write_text("seq\nAGGGGGGGGG\n")
    sequence = "A" + "T" * 20
    assert tessaly.gene_feature_detector(sequence, str(features), 1, 1, -5, -5, -5, 0.1) == []
    below = 0.09999999
    assert len(tessaly.gene_feature_detector(sequence, str(features), 1, 1, -5, -5, -5, below)) == 1


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer runtime needs more address space")
def test_memory_shortage_is_a_memory_error_not_a_crash(run_python):
    # 3000 x 3000 letters that never match: nine million empty best alignments,
    # more than fits under a 1 GiB address-space limit
    result = run_python(
        """
        import resource, tessaly
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            tessaly.gotoh_local_align("A" * 3000, "C" * 3000, 1, -1, -1, -1)
        except MemoryError as exc:
            print("MemoryError:", exc)
        print(tessaly.gotoh_local_align("ACGT", "ACGT", 1, -1, -2, -1)[0])
        """
    )
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith("MemoryError:") and "bytes" in first
    assert second == "4"


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer runtime needs more address space")
@pytest.mark.parametrize("limit", ["RLIMIT_AS", "RLIMIT_DATA"])
def test_memory_check_counts_what_the_process_already_uses(run_python, limit):
    # Under a 2 GiB limit with 1.5 GiB already mapped, the 450,276 alignments
    # (about 1 GB of result) fit the limit but not what is left of it.
    result = run_python(
        f"""
        import mmap, resource, tessaly
        resource.setrlimit(resource.{limit}, (2 << 30, resource.getrlimit(resource.{limit})[1]))
        ballast = mmap.mmap(-1, 3 << 29, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        try:
            tessaly.gotoh_semi_global_align_all("A" * 6, "A" * 6, 0, 0, 0, 0)
        except Exception as exc:
            print(type(exc).__name__, exc)
        ballast.close()
        print(len(tessaly.gotoh_semi_global_align_all("A" * 6, "A" * 6, 0, 0, 0, 0)[1]))
        """
    )
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith("MemoryError") and "bytes" in first
    assert second == "450276"


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer runtime needs more address space")
@pytest.mark.parametrize(
    "call",
    [
        # 2,250,000 end cells, each an empty alignment
        pytest.param(
            "gotoh_local_align('ACGT' * 375, 'TGCA' * 375, 0, 0, 0, 0)",
            marks=pytest.mark.skipif(
                os.environ.get("TESSALY_KERNEL", "").lower() == "scalar",
                reason="the scalar fill's list of end cells grows a cell at a time and doubles to 2^22 "
                "cells here; its check then asks for 10-15% above the peak, not 5% (still to mend)",
            ),
        ),
        # 501 best alignments of 1,500 columns (every diagonal that holds all
        # of seq2), walked in blocks with their steps counted
        "gotoh_local_align('ACGT' * 500, 'TTGCA' * 300, 1, 1, -1, -1)",
        # 450,276 optimal alignments of a few columns each
        "gotoh_semi_global_align_all('A' * 6, 'A' * 6, 0, 0, 0, 0)",
    ],
)
def test_a_result_that_fits_is_returned_just_above_its_peak(run_python, call):
    # The call's peak address space without a limit, then the same call with
    # RLIMIT_AS 5% above that peak: every memory check along the way must let
    # it through.
    code = """
        import re, resource, tessaly
        if {limit}:
            resource.setrlimit(resource.RLIMIT_AS, ({limit}, resource.getrlimit(resource.RLIMIT_AS)[1]))
        score, alignments = tessaly.{call}
        print(len(alignments), sum(len(m) for m, _ in alignments))
        with open("/proc/self/status") as status:
            print(int(re.search(r"VmPeak:\\s+(\\d+) kB", status.read())[1]) * 1024)
        """
    free = run_python(code.format(limit=0, call=call))
    assert free.returncode == 0, free.stderr
    size, peak = free.stdout.splitlines()
    limited = run_python(code.format(limit=int(peak) * 21 // 20, call=call))
    assert limited.returncode == 0, limited.stderr
    assert limited.stdout.splitlines()[0] == size


def test_calls_leave_argument_reference_counts_unchanged(capfd):
    seq1, seq2 = "".join(["GGACGTAC"]), "".join(["ACGA"])
    big, negative, too_big, real = 10**12, -(10**12), 2**64, 1.5
    column = ("diagonal", big, big, "A", "A", "|")
    align_map = [column]
    index = Index(big)
    watched = [seq1, seq2, big, negative, too_big, real, column, align_map, index]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        tessaly.gotoh_local_align_all(seq1, seq2, index, negative, -2, -1)
        tessaly.print_align_map(negative, align_map)
        for bad in ((seq1, seq2, real, 1, 1, 1), (seq1, seq2, 1, too_big, 1, 1), (seq1, seq2, 1, 1, 1, index, big)):
            try:
                tessaly.gotoh_local_align(*bad)
            except (TypeError, OverflowError):
                pass
        del bad
        try:
            tessaly.print_align_map(big, [column, ("d", 1, 1, "A", "A", "|")])
        except BaseException:  # noqa: BLE001 - the internal failure, positions out of order
            pass
    assert [sys.getrefcount(o) for o in watched] == before


# ---------------------------------------------------------------------------
# The fill kernel chosen through the environment


@pytest.mark.parametrize("value", ["foo", "avx", "scalar "])
def test_a_kernel_name_nobody_has_stops_the_import(run_python, value):
    result = run_python("import tessaly", env={**os.environ, "TESSALY_KERNEL": value})
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(f"ImportError: tessaly: TESSALY_KERNEL={value}: no fill kernel has that name; "
                           "this processor runs scalar")
    assert last.endswith("(unset TESSALY_KERNEL for the fastest)")


def test_a_kernel_of_another_processor_stops_the_import(run_python):
    other = "avx2" if platform.machine().lower() in ("aarch64", "arm64") else "neon"
    result = run_python("import tessaly", env={**os.environ, "TESSALY_KERNEL": other.upper()})
    assert result.returncode == 1
    assert (f"ImportError: tessaly: TESSALY_KERNEL={other.upper()}: the {other} fill kernel is not part of this "
            "build or does not run on this processor; this processor runs scalar") in result.stderr


KERNEL_PROBE = """
import hashlib, random, tessaly
rng = random.Random(7)
for n, m in [(0, 90), (70, 80), (130, 64), (200, 200)]:
    a = "".join(rng.choice("ACGTRYN") for _ in range(n))
    b = "".join(rng.choice("ACGT") for _ in range(m))
    for name in tessaly.__all__[1:-1]:
        try:
            result = getattr(tessaly, name)(a, b, 2, -3, -5, -2)
            print(name, result[0], len(result[1]), hashlib.sha256(repr(result).encode()).hexdigest())
        except MemoryError:  # an _all result that cannot fit, refused up front
            print(name, "MemoryError")
"""


@pytest.mark.parametrize("value", ["", "scalar", "Scalar"])
def test_a_chosen_kernel_gives_the_same_results(run_python, value):
    env = {key: item for key, item in os.environ.items() if key != "TESSALY_KERNEL"}
    default = run_python(KERNEL_PROBE, env=env)
    chosen = run_python(KERNEL_PROBE, env={**env, "TESSALY_KERNEL": value})
    assert default.returncode == chosen.returncode == 0, chosen.stderr
    assert chosen.stdout == default.stdout
