"""Module frame: the English reference entries of this family."""

TITLE = "Module basics"
INTRO = """How every function takes its arguments and reports failures, and the two functions that
check an installation. Every parameter is positional-or-keyword. Array parameters take NumPy arrays
of the stated dtype and dimensions (any strides unless an entry says otherwise) and are read in
place, never written; "sequence" parameters take lists, tuples or 1-D arrays and are copied. A value
of the wrong kind raises TypeError prefixed "argument '<name>': "; an int out of range raises
OverflowError. Text signatures show optional parameters as ``name=...``: the defaults are given in
each entry. Native work runs with the interpreter lock released, so other Python threads keep
running during a long call."""

ENTRIES = {
    "sum_as_string": """Format the sum of two non-negative integers as a decimal string.

Parameters
----------
a : int
    A count: a non-negative int below 2**32.
b : int
    A count: a non-negative int below 2**32.

Returns
-------
str
    The decimal digits of ``a + b``, without sign or separators.

Raises
------
OverflowError
    A negative value, or a value of 2**32 or more ("out of range integral type conversion
    attempted").
TypeError
    A value that is not an int (a float included), prefixed "argument 'a': " or "argument 'b': ".

Notes
-----
O(1); runs on the calling thread. Useful to check that the module loads and binds arguments.

See Also
--------
str : ``str(a + b)`` gives the same text for these inputs.

Examples
--------
>>> import lumora
>>> lumora.sum_as_string(2, 3)
'5'
>>> try:
...     lumora.sum_as_string(-1, 2)
... except OverflowError:
...     print("refused")
refused
""",
    "test_function": """Return a fixed greeting, to check that the module's exports work.

Returns
-------
str
    The same 16-character text on every call.

Notes
-----
Takes no arguments (any argument raises TypeError); runs on the calling thread.

Examples
--------
>>> import lumora
>>> greeting = lumora.test_function()
>>> len(greeting), greeting == lumora.test_function()
(16, True)
""",
}
