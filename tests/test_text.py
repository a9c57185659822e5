"""Text similarity: word-count vectors, Jaccard similarity and word edit distance, with the
Unicode whitespace and alphanumeric rules."""
import collections
import pathlib
import re
import unicodedata

import numpy as np
import pytest

from lumora import (jaccard_similarity, min_word_edit_distance, vectorize_sentences,
                    vectorize_sentences_list)

ROOT = pathlib.Path(__file__).resolve().parents[1]

# The Unicode White_Space set.
WHITESPACE = {*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
              0x2029, 0x202F, 0x205F, 0x3000}
SPLIT = re.compile("[" + "".join(map(chr, sorted(WHITESPACE))) + "]+")

# --- plain-Python reference (for texts whose characters Python classifies as the rules do) -------


def words(text):
    return [w for w in SPLIT.split(text) if w]


def alphanumeric_only(text):
    return "".join(c for c in text if c.isalnum() or ord(c) in WHITESPACE)


def reference_counts(sentences):
    return [collections.Counter(words(s.replace(".", ""))) for s in sentences]


def columns(counts, vocabulary):
    return sorted(tuple(c[w] for c in counts) for w in vocabulary)


def reference_sets(a, b):
    return set(words(alphanumeric_only(a))), set(words(alphanumeric_only(b)))


TOKENS = ["The", "the", "THE", "fox", "fox.", "fo.x", "狐狸", "naïve", "x1", "2024", "Ⅻ", "e\u0301",
          "3.14", "!", ",", "-", "'s", "...", "a.b.c", "١٢٣", "ﬁ", "😀", "a😀b"]
SEPARATORS = [" ", " ", " ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2003", "\x85", "\u2028",
              "  "]


def random_sentence(rng):
    parts = []
    for _ in range(rng.integers(0, 12)):
        parts.append(str(rng.choice(TOKENS)))
        parts.append(str(rng.choice(SEPARATORS)) if rng.random() < 0.85 else "")
    return "".join(parts)


# --- the listed cases ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a,b,expected",
    [
        ("The quick brown fox", "The lazy brown dog", 2 / 6),
        ("The quick brown fox", "THE QUICK BROWN FOX!", 0.0),  # case is kept
        ("", "", 0.0),
        ("!!! ...", "?,;", 0.0),
        ("fox", "", 0.0),
        ("fox, fox! fox", "fox", 1.0),
        ("don't stop", "dont stop", 1.0),  # the apostrophe is deleted, joining the word
        ("a\u00a0b\u3000c", "a b c", 1.0),
    ],
)
def test_jaccard_similarity(a, b, expected):
    assert jaccard_similarity(a, b) == expected
    assert jaccard_similarity(b, a) == expected


@pytest.mark.parametrize(
    "a,b,expected",
    [
        ("We expect demand to increase", "We expect worldwide demand to increase", 1),
        ("We expect demand to increase", "We expect weakness in sales", 6),
        ("sales sales sales", "sales", 0),  # repeated words count once
        ("increase demand", "demand increase", 0),  # order plays no part
        ("", "", 0),
        ("a-b c", "ab", 1),
    ],
)
def test_min_word_edit_distance(a, b, expected):
    assert min_word_edit_distance(a, b) == expected
    assert type(min_word_edit_distance(a, b)) is int


def test_vectorize_a_full_stop_joins_but_other_punctuation_stays():
    assert vectorize_sentences("word.", "word") == ([1], [1])
    v1, v2 = vectorize_sentences("word!", "word")
    assert sorted(zip(v1, v2)) == [(0, 1), (1, 0)]
    assert vectorize_sentences("", "") == ([], [])
    assert vectorize_sentences("a\u3000b\u00a0a", "b") in (([2, 1], [0, 1]), ([1, 2], [1, 0]))


def test_vectorize_list_of_three_sentences():
    sentences = ["price rises", "price falls", ""]
    result = vectorize_sentences_list(sentences)
    assert len(result) == 3 and all(len(v) == 3 for v in result)
    assert result[2] == [0, 0, 0]
    assert [sum(v) for v in result] == [2, 2, 0]
    assert columns(reference_counts(sentences), {"price", "rises", "falls"}) == sorted(
        zip(*result))
    assert vectorize_sentences_list([]) == []
    assert vectorize_sentences_list(("x. x", "")) == [[2], [0]]


@pytest.mark.parametrize("seed", range(4))
def test_random_sentences_match_the_reference(seed):
    rng = np.random.default_rng(seed)
    sentences = [random_sentence(rng) for _ in range(12)]
    counts = reference_counts(sentences)
    vocabulary = set().union(*counts)

    result = vectorize_sentences_list(sentences)
    assert all(len(v) == len(vocabulary) for v in result)
    assert sorted(zip(*result)) == columns(counts, vocabulary)

    for a, b in zip(sentences[::2], sentences[1::2]):
        v1, v2 = vectorize_sentences(a, b)
        pair = reference_counts([a, b])
        assert sorted(zip(v1, v2)) == columns(pair, set(pair[0]) | set(pair[1]))
        sa, sb = reference_sets(a, b)
        union = sa | sb
        assert jaccard_similarity(a, b) == (len(sa & sb) / len(union) if union else 0.0)
        assert min_word_edit_distance(a, b) == len(sa ^ sb)


def test_arguments_must_be_str_or_a_sequence_of_str():
    for call, param in [
        (lambda: jaccard_similarity(b"a", "a"), "str1"),
        (lambda: min_word_edit_distance("a", None), "str2"),
        (lambda: vectorize_sentences("a", 3), "sentence2"),
        (lambda: vectorize_sentences_list("one sentence"), "sentences"),
        (lambda: vectorize_sentences_list(["a", 1]), "sentences"),
        (lambda: vectorize_sentences_list(None), "sentences"),
    ]:
        with pytest.raises(TypeError, match=f"^argument '{param}': "):
            call()
    # A lone surrogate has no UTF-8 form: an ordinary error, not a crash.
    with pytest.raises(UnicodeEncodeError):
        jaccard_similarity("\ud800", "a")


# --- the character classes ----------------------------------------------------------------------


def module_class(ch):
    """How the set functions treat one character between two letters: deleted, part of the word
    (alphanumeric) or a separator."""
    distance = min_word_edit_distance(f"a{ch}b", "ab")
    return {0: "other", 2: "alnum", 3: "space"}[distance]


@pytest.mark.parametrize(
    "ch,expected",
    [
        # Python calls these four separators whitespace; the White_Space set does not.
        ("\x1c", "other"), ("\x1d", "other"), ("\x1e", "other"), ("\x1f", "other"),
        # Alphabetic but neither letters nor numbers to Python: marks and enclosed letters.
        ("\u0345", "alnum"), ("\u05b0", "alnum"), ("\u0903", "alnum"), ("\u24b6", "alnum"),
        ("\U0001f130", "alnum"),
        # Where Python and the rules agree.
        ("\u2160", "alnum"), ("\u00b2", "alnum"), ("\u0661", "alnum"), ("中", "alnum"),
        ("\u00e9", "alnum"), ("\u0301", "other"), ("\u200b", "other"), ("\u180e", "other"),
        ("\u00a0", "space"), ("\u3000", "space"), ("\x85", "space"), ("\u2029", "space"),
        ("_", "other"), (".", "other"), ("\U0010fffd", "other"),
    ],
)
def test_character_class(ch, expected):
    assert module_class(ch) == expected
    # The vectorising functions split on the same whitespace and delete only full stops.
    assert len(vectorize_sentences(f"a{ch}b", "")[0]) == (2 if expected == "space" else 1)


def table_ranges(name):
    text = (ROOT / "src/kernels/text/unicode_tables.hpp").read_text()
    body = re.search(name + r"\[\] = \{(.*?)\};", text, re.S).group(1)
    return [(int(lo, 16), int(hi, 16)) for lo, hi in re.findall(r"\{0x(\w+), 0x(\w+)\}", body)]


def table_version():
    text = (ROOT / "src/kernels/text/unicode_tables.hpp").read_text()
    return re.search(r'kUnicodeVersion\[\] = "([\d.]+)"', text).group(1)


def code_points():
    """Every code point of planes 0 to 3 and of the tag block but the surrogates; elsewhere
    (unassigned planes and private use) a sample."""
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        if cp < 0x40000 or 0xE0000 <= cp < 0xE1000 or cp % 97 == 0:
            yield cp


def test_every_code_point_follows_the_rules():
    alnum = set()
    for lo, hi in table_ranges("kAlphanumeric"):
        alnum.update(range(lo, hi + 1))
    assert {cp for lo, hi in table_ranges("kWhitespace") for cp in range(lo, hi + 1)} == WHITESPACE
    if table_version() == unicodedata.unidata_version:
        # The table against Python's own classes: everything Python calls alphanumeric is in it,
        # and the rest of it is Alphabetic marks and symbols that Python leaves out.
        python_alnum = {cp for cp in range(0x110000) if chr(cp).isalnum()}
        assert python_alnum <= alnum
        extra = alnum - python_alnum
        assert {unicodedata.category(chr(cp)) for cp in extra} <= {"Mn", "Mc", "So"}
        assert {0x345, 0x903, 0x24B6, 0x1F130} <= extra
        python_space = {cp for cp in range(0x110000) if chr(cp).isspace()}
        assert python_space ^ WHITESPACE == {0x1C, 0x1D, 0x1E, 0x1F}

    wrong = []
    for cp in code_points():
        expected = "space" if cp in WHITESPACE else "alnum" if cp in alnum else "other"
        if module_class(chr(cp)) != expected:
            wrong.append(hex(cp))
    assert wrong == []

