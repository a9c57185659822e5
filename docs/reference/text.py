"""Text similarity: the English reference entries of this family."""

TITLE = "Text similarity"
INTRO = """Word-level comparison of sentences: word-count vectors over a shared vocabulary, the
Jaccard similarity of two sentences' word sets, and the number of words to add and delete to turn
one into the other. Words are maximal runs of non-whitespace characters (Unicode White_Space, so a
no-break or ideographic space separates words) compared as exact UTF-8 bytes: "The" and "the" are
different words. All four run on the calling thread and return plain Python values."""

_FILTER = """Both sentences are cleaned first: every character that is neither alphanumeric (Unicode
Alphabetic, or a number of category Nd, Nl or No) nor whitespace is deleted, then they are split
into words and duplicates collapse."""

_VOCAB = """Vector positions follow the order in which words first appear (first sentence first);
position i means the same word in every vector of one call."""

ENTRIES = {
    "vectorize_sentences": """Word-count vectors of two sentences over their shared vocabulary.

Every "." is deleted from both sentences (other punctuation stays part of the words), then they
are split into words. """ + _VOCAB + """

Parameters
----------
sentence1 : str
    First sentence.
sentence2 : str
    Second sentence.

Returns
-------
(vector1, vector2) : tuple of list of int
    The count of every vocabulary word in each sentence; two lists of the same length (the number
    of distinct words in both). Two empty sentences give two empty lists.

Notes
-----
O(length of the text) time with hash tables; runs on the calling thread.

See Also
--------
sklearn.feature_extraction.text.CountVectorizer : lower-cases and tokenises by a pattern and
    orders its vocabulary alphabetically; this keeps case, splits on whitespace only and keeps
    first-appearance order.

Examples
--------
>>> import lumora
>>> lumora.vectorize_sentences("price up.", "price down")
([1, 1, 0], [1, 0, 1])
>>> lumora.vectorize_sentences("rally.", "rally!")
([1, 0], [0, 1])
""",
    "vectorize_sentences_list": """Word-count vectors of many sentences over their shared vocabulary.

As `vectorize_sentences` for any number of sentences: dots deleted, whitespace-split, one
vocabulary for all. """ + _VOCAB + """

Parameters
----------
sentences : sequence of str
    The sentences (a single str is refused rather than split into characters).

Returns
-------
list of list of int
    One vector per sentence, in input order, all as long as the vocabulary; ``[]`` for no
    sentences, all zeros for a sentence without words.

Raises
------
TypeError
    A str passed as `sentences`, or an item that is not a str.

Notes
-----
O(total length) time; runs on the calling thread.

See Also
--------
sklearn.feature_extraction.text.CountVectorizer : returns a sparse matrix with an alphabetical
    vocabulary; this returns Python lists.

Examples
--------
>>> import lumora
>>> lumora.vectorize_sentences_list(["price up", "price down", ""])
[[1, 1, 0], [1, 0, 1], [0, 0, 0]]
""",
    "jaccard_similarity": """Jaccard similarity of the word sets of two sentences.

""" + _FILTER + """ The result is the size of the intersection over the size of the union.

Parameters
----------
str1 : str
    First sentence.
str2 : str
    Second sentence.

Returns
-------
float
    In [0, 1]; 0.0 when neither sentence has a word.

Notes
-----
O(length of the text) time; runs on the calling thread. Letter case is kept.

See Also
--------
sklearn.metrics.jaccard_score : compares label vectors, not the word sets of raw text.

Examples
--------
>>> import lumora
>>> round(lumora.jaccard_similarity("The quick brown fox", "The lazy brown dog"), 6)
0.333333
>>> lumora.jaccard_similarity("The quick brown fox", "THE QUICK BROWN FOX!")
0.0
""",
    "min_word_edit_distance": """Number of words to delete and add to turn one sentence's word set into the other's.

""" + _FILTER + """ The result is the size of the symmetric difference of the two word sets: word
order and repeated words play no part.

Parameters
----------
str1 : str
    The original sentence.
str2 : str
    The target sentence.

Returns
-------
int
    Words only in `str1` plus words only in `str2`.

Notes
-----
O(length of the text) time; runs on the calling thread.

See Also
--------
difflib.SequenceMatcher : a word-sequence diff that counts order and repetition, which this
    ignores.

Examples
--------
>>> import lumora
>>> lumora.min_word_edit_distance("We expect demand to increase", "We expect worldwide demand to increase")
1
>>> lumora.min_word_edit_distance("We expect demand to increase", "We expect weakness in sales")
6
""",
}
