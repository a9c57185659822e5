"""Trade-flow analytics: the English reference entries of this family."""

TITLE = "Trade-flow analytics"

INTRO = """Features of tick-by-tick trades, orders and order-book snapshots: repeated trades that
follow a trade, how fast the price covers half of its coming move, retreat-and-advance episodes
around local highs, order contamination, order-number neighbourhoods, time gaps and price
positions among trades of equal volume, price-level correlations between trades and the book,
gaps between large and small trades, and trade-volume peaks. Exchange times are nanoseconds;
each entry says how it converts them. Rows are expected in ascending time order: windows are
scanned forward and end at the first row beyond them. Side codes are 66 ("B", buy) and 83
("S", sell); an order number of 0 means no order on that side. Labelled results (a matrix with a
list of Chinese column names) are glossed column by column in each entry."""

_FOLLOW_COMMON = """times : ndarray of float64, 1-D
    Trade timestamps in nanoseconds, ascending; divided by 1e9 into seconds.
prices : ndarray of float64, 1-D
    Trade prices, at least as long as ``times``.
volumes : ndarray of float64, 1-D
    Trade volumes, at least as long as ``times``."""

_FOLLOW_MATCH = """Prices (and volumes) match when they differ by less than 1e-10 in absolute value; NaN
and infinite values match nothing, not even themselves. The follow window of row i holds the
rows after it while their time is at most ``time_window`` seconds after row i's (equality is
inside); the scan stops at the first row beyond it."""

_SHORTER = """ValueError
    "{} 的长度 ({}) 小于 times 的长度 ({})" -- "the length of <name> (<m>) is less than the
    length of times (<n>)": an array indexed by the rows of ``times`` is shorter."""

ENTRIES = {
    "find_follow_volume_sum_same_price": f"""Volume of each trade plus the volume of its repeats in the following time window.

For every row, the later trades inside its follow window with the same volume (and, with
``check_price``, the same price) are its repeats; the result is the row's own volume plus
theirs, or NaN when there is none.

{_FOLLOW_MATCH}

Parameters
----------
{_FOLLOW_COMMON}
time_window : float, default 0.1
    Follow window in seconds.
check_price : bool, default True
    Whether a repeat must also have the same price.
filter_ratio : float, default 0.0
    When positive, the most frequent volumes among the rows with a result,
    max(1, ceil(filter_ratio x distinct volumes)) of them (ties by ascending volume), are
    removed: every row with such a volume becomes NaN. 0, negative or NaN means no filtering.
timeout_seconds : float or None, default None
    Time budget in seconds; None means no limit. On expiry the result is all NaN (no exception).

Returns
-------
list of float
    One value per row of ``times``: the summed volume, or NaN (no repeat, the last row, a
    filtered volume, or a time-out).

Raises
------
{_SHORTER}

Notes
-----
Each row scans only its follow window, so the cost is O(n·k) for k rows per window, O(n) extra
memory; runs on the calling thread. The clock is read at rows 0, 100, 200, ... and during long
window scans. Frequencies for the filter count exactly equal volumes, while removal uses the
1e-10 tolerance.

See Also
--------
find_follow_volume_sum_same_price_and_flag : the same test plus equal flags, without NaN.
mark_follow_groups : group numbers instead of sums.
pandas.DataFrame.groupby : grouping by (price, volume) gives totals over the whole day, not
    over each trade's forward window.

Examples
--------
>>> import numpy as np, lumora
>>> times = np.array([1.00, 1.05, 1.08, 1.15, 1.20]) * 1e9
>>> prices = np.array([10.0, 10.0, 10.0, 11.0, 10.0])
>>> volumes = np.array([100.0, 100.0, 100.0, 200.0, 100.0])
>>> lumora.find_follow_volume_sum_same_price(times, prices, volumes)
[300.0, 200.0, nan, nan, nan]
""",
    "find_follow_volume_sum_same_price_and_flag": f"""Volume of each trade plus the volume of its same-side repeats in the window.

A repeat is a later trade inside the follow window with the same price, the same volume and the
same flag. Unlike ``find_follow_volume_sum_same_price`` every row gets a number: a row without
repeats (the last row always) gets its own volume.

{_FOLLOW_MATCH}

Parameters
----------
{_FOLLOW_COMMON}
flags : ndarray of int64, 1-D
    Buy/sell flags (66 buy, 83 sell; any codes compare by equality), at least as long as
    ``times``.
time_window : float, default 0.1
    Follow window in seconds.

Returns
-------
list of float
    One summed volume per row of ``times``.

Raises
------
{_SHORTER}

Notes
-----
O(n·k) time for k rows per window, O(n) extra memory; runs on the calling thread. No
filtering and no time budget.

See Also
--------
find_follow_volume_sum_same_price : without the flag test, NaN for rows without repeats.

Examples
--------
>>> import numpy as np, lumora
>>> times = np.array([1.00, 1.05, 1.08]) * 1e9
>>> prices = np.array([10.0, 10.0, 10.0])
>>> volumes = np.array([100.0, 100.0, 100.0])
>>> flags = np.array([66, 83, 66], dtype=np.int64)
>>> lumora.find_follow_volume_sum_same_price_and_flag(times, prices, volumes, flags)
[200.0, 100.0, 100.0]
""",
    "mark_follow_groups": f"""Group number of each trade: a trade and its later repeats share one number.

Rows are visited in order; a row without a number opens a scan from itself through its window,
and every row in it with the same price and volume as the opening row gets the next group
number (overwriting any earlier number). Numbers are 1, 2, 3, ... in the order of each group's
first row; a single trade is a group of its own.

{_FOLLOW_MATCH}

Parameters
----------
{_FOLLOW_COMMON}
time_window : float, default 0.1
    Window in seconds, measured from each group's first row.

Returns
-------
list of int
    One group number per row of ``times``; 0 for a row whose price or volume is NaN or
    infinite.

Raises
------
{_SHORTER}

Notes
-----
O(n·k) time for k rows per window, O(n) extra memory; runs on the calling thread. Membership is
measured from the group's first row only: with the default window, equal trades at 0, 0.08 and
0.15 s get groups 1, 1, 2.

See Also
--------
mark_follow_groups_with_flag : also requires equal flags.
pandas.DataFrame.groupby : ``ngroup()`` over (price, volume) numbers groups over the whole
    series, without the time window.

Examples
--------
>>> import numpy as np, lumora
>>> times = np.array([1.00, 1.05, 1.08, 1.15, 1.20]) * 1e9
>>> prices = np.array([10.0, 10.0, 10.0, 11.0, 10.0])
>>> volumes = np.array([100.0, 100.0, 100.0, 200.0, 100.0])
>>> lumora.mark_follow_groups(times, prices, volumes)
[1, 1, 1, 2, 3]
""",
    "mark_follow_groups_with_flag": f"""Group number of each trade, with repeats also required to share the flag.

As ``mark_follow_groups``, with the further condition ``flags[j] == flags[i]``.

{_FOLLOW_MATCH}

Parameters
----------
{_FOLLOW_COMMON}
flags : ndarray of int64, 1-D
    Buy/sell flags, at least as long as ``times``.
time_window : float, default 0.1
    Window in seconds, measured from each group's first row.

Returns
-------
list of int
    One group number per row; 0 where price or volume is not finite.

Raises
------
{_SHORTER}

Notes
-----
O(n·k) time for k rows per window, O(n) extra memory; runs on the calling thread.

See Also
--------
mark_follow_groups : without the flag test.

Examples
--------
>>> import numpy as np, lumora
>>> times = np.array([1.00, 1.05, 1.08]) * 1e9
>>> prices = np.array([10.0, 10.0, 10.0])
>>> volumes = np.array([100.0, 100.0, 100.0])
>>> flags = np.array([66, 83, 66], dtype=np.int64)
>>> lumora.mark_follow_groups_with_flag(times, prices, volumes, flags)
[1, 2, 1]
""",
}

_HALF_PARAMS = """times : ndarray of float64, 1-D
    Timestamps in nanoseconds, ascending; divided by 1e9 into seconds.
prices : ndarray of float64, 1-D
    Prices, at least as long as ``times``.
time_window : float, default 5.0
    Look-ahead window in seconds.
direction : str, default "ignore"
    Exactly "pos" for rises only, exactly "neg" for falls only; any other string lets the
    larger move decide (falls win ties).
timeout_seconds : float or None, default None
    Time budget in seconds; None means no limit. On expiry the whole result is NaN (no
    exception, never a partial result)."""

_HALF_RETURNS = """Returns
-------
list of float
    One time in seconds per row of ``times``: from the row to the first row that covers half
    of the move; ``time_window`` when no row does (or when there is no move with the default
    direction); NaN for a row whose price is NaN or infinite, and for every row after a
    time-out."""

_HALF_RAISES = """Raises
------
ValueError
    "prices 的长度 ({}) 小于 times 的长度 ({})" -- "the length of prices is less than the
    length of times"."""

_HALF_RULE = """The move of row i is taken over its window: up, the largest relative rise (p_j - p_i) / p_i, and
down, the largest relative fall; non-finite prices are skipped. The target is half of the
chosen move, and the result is the time to the first row whose relative change reaches it."""

_HALF_EXAMPLE = """Examples
--------
>>> import numpy as np, lumora
>>> times = np.array([1.0, 1.1, 1.2, 1.3]) * 1e9
>>> prices = np.array([10.0, 10.2, 10.5, 10.3])
>>> [round(v, 6) for v in lumora.{name}(times, prices, time_window=1.0)]
{values}"""

ENTRIES["find_half_extreme_time"] = f"""Seconds until the price first covers half of its largest move in the window.

The reference form with a linear search.

{_HALF_RULE}

With "pos" ("neg") a window without a
rise (fall) gives NaN.

Parameters
----------
{_HALF_PARAMS}

{_HALF_RETURNS}

{_HALF_RAISES}

Notes
-----
O(n·k) time for k rows per window, O(n) extra memory; runs on the calling thread; the clock is
read at rows 0, 100, 200, ... and during long window scans. The window of row i starts at row i
itself and a NaN time difference does not end it.

See Also
--------
fast_find_half_extreme_time : bisection instead of the linear search.
super_find_half_extreme_time : the fast form spread over the shared thread pool.
find_half_energy_time : half of the move at the window's end instead of the extreme.

{_HALF_EXAMPLE.format(name="find_half_extreme_time", values="[0.2, 0.1, 0.1, 1.0]")}
"""

ENTRIES["fast_find_half_extreme_time"] = f"""Half-extreme time with a bisection search for the crossing row.

Same move and target as ``find_half_extreme_time``; the crossing is found by bisection over the
window rows i+1 ... w (w the last row before the first row whose time difference exceeds the
window or is NaN). Where the window's relative changes are monotone this equals the reference;
otherwise a later crossing may be reported.

Parameters
----------
{_HALF_PARAMS}

{_HALF_RETURNS}

{_HALF_RAISES}

Notes
-----
With finite ascending times the window ends and the window extremes of all rows come from one
forward sweep, so the cost is O(n) plus an O(log k) bisection per row (k rows per window); O(n)
extra memory; runs on the calling thread; the clock is read every 20 rows.

Differences from the reference: a window without later rows gives ``time_window`` for every
direction, and p_i = 0 takes every relative change as 0.

See Also
--------
find_half_extreme_time : the reference definition.
super_find_half_extreme_time : the parallel form.

{_HALF_EXAMPLE.format(name="fast_find_half_extreme_time", values="[0.2, 0.1, 0.1, 1.0]")}
"""

ENTRIES["super_find_half_extreme_time"] = f"""Half-extreme time computed in parallel on the shared thread pool.

Windows and targets as in ``fast_find_half_extreme_time``; the window ends of all rows are
computed first, then rows are processed in blocks of 512. When the bisection finds no crossing,
a linear scan of the window takes the first one.

Parameters
----------
{_HALF_PARAMS}

{_HALF_RETURNS}

{_HALF_RAISES}

Notes
-----
The same O(n) preparation plus an O(log k) bisection per row (a linear fallback scan where it
finds nothing), O(n) extra memory; runs on the shared pool of one thread per processor
(``LUMORA_NUM_THREADS`` sets its size). Every row writes only its own entry, so the result does
not depend on the thread count. The clock is read per block and at every 100th row.

See Also
--------
fast_find_half_extreme_time : the same on the calling thread.

{_HALF_EXAMPLE.format(name="super_find_half_extreme_time", values="[0.2, 0.1, 0.1, 1.0]")}
"""

ENTRIES["find_half_energy_time"] = f"""Seconds until the price first covers half of its change at the window's end.

The end row of row i is the first later row at least ``time_window`` seconds after it with a
finite price; the energy is abs(p_end - p_i) / p_i. The result is the time to the first row of
the window whose abs(p_k - p_i) / p_i reaches half of it.

Parameters
----------
{_HALF_PARAMS}

Returns
-------
list of float
    One time in seconds per row: to the first row reaching half the energy; ``time_window`` when
    none does; 0 for the last row, when no end row exists, when the energy is not positive, or
    when the end move opposes ``direction``; NaN for non-finite prices and after a time-out.

{_HALF_RAISES}

Notes
-----
O(n·k) time at most for k rows per window (end rows are found in one sweep for ascending
times), O(n) extra memory; runs on the calling thread; the clock is read at rows 0, 100, 200,
... The search uses the absolute change whatever the direction.

See Also
--------
find_half_extreme_time : half of the largest move instead of the end move.

Examples
--------
>>> import numpy as np, lumora
>>> times = np.array([0.0, 0.5, 1.0, 1.5]) * 1e9
>>> prices = np.array([8.0, 9.0, 10.0, 10.0])
>>> lumora.find_half_energy_time(times, prices, time_window=1.0)
[0.5, 0.5, 0.0, 0.0]
"""

_RA_SERIES = """trade_times : {kind}
    Trade times in nanoseconds, in time order.
trade_prices : {kind}
    Trade prices.
trade_volumes : {kind}
    Trade volumes.
trade_flags : {kind}
    Trade flags; {buy}.
orderbook_times : {kind}
    Order-book snapshot times in nanoseconds.
orderbook_prices : {kind}
    Price level of each snapshot row.
orderbook_volumes : {kind}
    Volume resting at that level."""

_RA_RAISES = """ValueError
    "逐笔成交数据各列长度不一致" -- "the trade columns differ in length" (checked first).
ValueError
    "盘口快照数据各列长度不一致" -- "the order-book columns differ in length".
ValueError
    "盘口快照数据不能为空" -- "the order book must not be empty".
ValueError
    "盘口快照挂单量不能包含 NaN" -- "order-book volumes must not contain NaN".
ValueError
    "{} 不能为 NaN" -- "<parameter> must not be NaN", for a NaN numeric option."""

ENTRIES["analyze_retreat_advance"] = f"""Retreat-then-advance episodes at local price highs, with six statistics each.

A process starts at a local high P (a trade whose nearest different prices on both sides are
lower) when the order book shows, within 1/60 time units of it, a level within 0.1 % of P whose
volume reaches the ``volume_percentile`` threshold; it ends at the first later trade priced above
P x 1.001, searched until the time exceeds the high's by 1/15 time units.

Parameters
----------
{_RA_SERIES.format(kind="ndarray of float64, 1-D", buy="a trade is a buy when its flag is greater than 0")}
volume_percentile : float or None, default 99.0
    Percentile of the order-book volumes that a resting order must reach (None means 99.0).
time_window_minutes : float or None, default 1.0
    Accepted and converted; this version computes with the fixed spans 1/60 and 1/15 of the raw
    time values instead (None means 1.0).

Returns
-------
tuple of 6 ndarray of float64
    One entry per process, in the order of the highs: process volume (trades from the high to
    the breakthrough), large order volume (the first book row in [T, T_e] within 0.1 % of P, 0
    if none), time-window volume (trades within 1/60 of the high), buy ratio, number of distinct
    prices (price x 1000 rounded), largest retreat max((P - price) / P).

Raises
------
{_RA_RAISES}

Notes
-----
The spans 1/60 and 1/15 are compared with the raw time values, without unit conversion; for
nanosecond times use ``analyze_retreat_advance_v2``. The book is
indexed by price level and time, and the breakthrough searches and per-process sums use range
trees, so each high costs a few O(log n + log m) searches; runs on the calling thread. Every
row of a flat top is a high of its own.

See Also
--------
analyze_retreat_advance_v2 : nanosecond windows, de-duplicated highs, local lows, three more
    outputs.

Examples
--------
>>> import numpy as np, lumora
>>> tt = np.array([0.0, 0.005, 0.01, 0.02, 0.03])
>>> tp = np.array([10.0, 10.5, 10.2, 10.3, 10.6])
>>> tv = np.array([100.0, 200.0, 300.0, 400.0, 500.0])
>>> tf = np.array([1.0, -1.0, 1.0, 1.0, -1.0])
>>> bt, bp, bv = np.array([0.005]), np.array([10.5]), np.array([5000.0])
>>> out = lumora.analyze_retreat_advance(tt, tp, tv, tf, bt, bp, bv)
>>> [[round(v, 6) for v in x.tolist()] for x in out]
[[1400.0], [5000.0], [900.0], [0.5], [4.0], [0.028571]]
"""

ENTRIES["analyze_retreat_advance_v2"] = f"""Retreat-then-advance episodes at local highs or lows, in nanoseconds, with nine outputs.

Local extremes are de-duplicated first: extremes with the same price (x 1000, rounded) whose
times chain within ``dedup_time_seconds`` keep only the earliest. A process needs a book row
within ``time_window_minutes`` of the extreme, within 0.001 of its price (0.0015 for lows) and
with a volume reaching the percentile threshold; it ends at the first later trade beyond
P x (1 ± ``breakthrough_threshold`` / 100), searched for four hours.

Parameters
----------
{_RA_SERIES.format(kind="sequence of float", buy="a trade is a buy when its flag truncates to 66")}
volume_percentile : float or None, default 99.0
    Percentile of the order-book volumes that a resting order must reach.
time_window_minutes : float or None, default 1.0
    Window for the book match and the time-window volume, in minutes.
breakthrough_threshold : float or None, default 0.0
    Percent beyond the extreme that ends a process (0 means strictly beyond).
dedup_time_seconds : float or None, default 30.0
    De-duplication window in seconds.
find_local_lows : bool or None, default False
    Search local lows (and breakthroughs downwards) instead of highs.

Returns
-------
tuple of 9 list of float
    One entry per process: process volume, nearest order volume (the book row within 0.1 % of P
    closest in time, 0 if none), time-window volume, buy ratio, number of distinct prices,
    largest counter-move, duration in seconds, start time (nanoseconds), extreme price.

Raises
------
{_RA_RAISES}
ValueError
    "局部极值点的成交时间不能为 NaN" -- "the trade time of a local extreme must not be NaN".

Notes
-----
Book lookups and breakthrough searches use the same indexes as ``analyze_retreat_advance``
(O(log n + log m) per extreme), O(n + m) memory; runs on the calling thread. None for any option
means its default.

See Also
--------
analyze_retreat_advance : the first version.

Examples
--------
>>> import numpy as np, lumora
>>> s = 1e9
>>> tt = [0.0, 1 * s, 2 * s, 3 * s, 4 * s]
>>> tp = [10.0, 10.5, 10.2, 10.3, 10.6]
>>> tv = [100.0, 200.0, 300.0, 400.0, 500.0]
>>> tf = [66.0, 83.0, 66.0, 66.0, 83.0]
>>> out = lumora.analyze_retreat_advance_v2(tt, tp, tv, tf, [1 * s], [10.5], [5000.0])
>>> [[round(v, 6) for v in x] for x in out]
[[1400.0], [5000.0], [1400.0], [0.5], [4.0], [0.028571], [3.0], [1000000000.0], [10.5]]
"""

_CONTAM_PARAMS = """exchtime : ndarray of int64, 1-D
    Trade times in nanoseconds, ascending.
order : ndarray of int64, 1-D
    Order number of each trade.
volume : ndarray of int64, 1-D
    Traded quantity of each trade.
top_percentile : float, default 10.0
    Percent of orders (by total volume) that are large, clamped to [1, 100]; None is refused.
time_window_seconds : float, default 1.0
    Half-width of the search window in seconds (truncated to whole nanoseconds)."""

ENTRIES["order_contamination"] = f"""Relabel small trades with the order number of the nearest large-order trade.

Orders are ranked by total volume; the top ``top_percentile`` percent (all orders tied at the
threshold included) are large. Every trade of a small order that has a large-order trade within
± ``time_window_seconds`` takes the order number of the closest one (the earlier on equal
distance).

Parameters
----------
{_CONTAM_PARAMS}

Returns
-------
ndarray of int64, shape (n,)
    A copy of ``order`` with the relabelled trades changed.

Raises
------
ValueError
    "输入数组长度不一致" -- "the input arrays differ in length".

Notes
-----
O(n) expected time for the totals and the threshold selection, then a search per small trade
into the time-ordered large trades (at most O(log n) each), O(n) memory; runs on the calling
thread. Integer sums wrap on overflow.

See Also
--------
order_contamination_parallel : the same on a dedicated pool of 5 threads.
pandas.merge_asof : ``direction="nearest"`` with ``tolerance`` finds the nearest large trade
    per row; this function also chooses the large orders.

Examples
--------
>>> import numpy as np, lumora
>>> exchtime = np.array([0, 500_000_000, 3_000_000_000], dtype=np.int64)
>>> order = np.array([1, 2, 3], dtype=np.int64)
>>> volume = np.array([1000, 10, 10], dtype=np.int64)
>>> lumora.order_contamination(exchtime, order, volume).tolist()
[1, 1, 3]
"""

ENTRIES["order_contamination_parallel"] = f"""Order contamination computed on a dedicated pool of 5 threads.

The same result as ``order_contamination``, except when the closest large trade lies exactly
``time_window_seconds`` before the trade and several large trades share that time: this
function takes the first of them, the sequential one the last.

Parameters
----------
{_CONTAM_PARAMS}

Returns
-------
ndarray of int64, shape (n,)
    A copy of ``order`` with the relabelled trades changed.

Raises
------
ValueError
    "输入数组长度不一致" -- "the input arrays differ in length".
RuntimeError
    "创建线程池失败: {{}}" -- "failed to create the thread pool: <reason>".

Notes
-----
Builds a pool of exactly 5 threads for the call and drops it before returning; per-row work is
spread over it and every row writes only its own entry, so the result does not depend on
scheduling. O(n log n) work, O(n) memory.

See Also
--------
order_contamination : the sequential form.

Examples
--------
>>> import numpy as np, lumora
>>> exchtime = np.array([0, 500_000_000, 3_000_000_000], dtype=np.int64)
>>> order = np.array([1, 2, 3], dtype=np.int64)
>>> volume = np.array([1000, 10, 10], dtype=np.int64)
>>> lumora.order_contamination_parallel(exchtime, order, volume).tolist()
[1, 1, 3]
"""

ENTRIES["order_neighborhood_analysis"] = """Eighteen features per order from the orders with nearby order numbers.

Every non-zero number in ``ask_order`` and ``bid_order`` is an order (its side is where it is
first seen; ask before bid within a record); its volume is the single-precision sum of its
records' volumes and its time the latest. The neighbours of order k are the other orders whose
numbers lie in [k - r, k + r], split into same-side and opposite-side neighbours.

Parameters
----------
ask_order : ndarray of int64, 1-D
    Ask-side order number of each trade record; 0 means none.
bid_order : ndarray of int64, 1-D
    Bid-side order number of each record; 0 means none.
volume : ndarray of float64, 1-D
    Traded volume of each record.
exchtime : ndarray of int64, 1-D
    Time of each record in nanoseconds.
neighborhood_type : str, default "fixed"
    "fixed" (r = ``fixed_range``) or "percentage" (r = abs(k x ``percentage_range`` / 100)
    truncated, at least 1); any other string gives every order no neighbours.
fixed_range : int, default 1000
    Half-width of the "fixed" window (signed 64-bit).
percentage_range : float, default 10.0
    Half-width of the "percentage" window, in percent of the order number.
num_threads : int, default 8
    0 or 1: compute on the calling thread; 2 or more: on a dedicated pool of that many threads
    (capped at 4096).

Returns
-------
tuple of (ndarray of float64 of shape (M, 18), list of str)
    One row per distinct order, ascending by order number, and the 18 column names. Columns:
    "订单编号" order number; "订单类型" side (1.0 ask, 0.0 bid); "同向成交量比" /
    "异向成交量比" same-side / opposite-side neighbour volume over own volume; "同向均量比" /
    "异向均量比" mean neighbour volume over own volume; "总成交量比" / "总均量比" the same over
    all neighbours; "同向邻居数" / "异向邻居数" neighbour counts; "同向时差总和" /
    "异向时差总和" summed time gaps in seconds; "同向时差均值" / "异向时差均值" mean gaps;
    "同向时差量相关" / "异向时差量相关" Pearson correlation of gap and volume;
    "同向时间量相关" / "异向时间量相关" Pearson correlation of time and volume.

Raises
------
ValueError
    "输入数组长度不一致" -- "the input arrays differ in length".
lumora.InternalFault
    "线程池创建失败: {}" -- "thread pool creation failed: <reason>" (only when no pool of any
    size can be built).

Notes
-----
O(M log M) for the windows (two binary searches per order) plus the total neighbour count;
O(M + neighbours) memory. Ratios (columns 2-7) are 0 when the own volume is not positive;
correlations are 0 with fewer than 2 neighbours or without spread. The result does not depend
on ``num_threads``. No records with a non-zero order number give a (0, 18) array.

See Also
--------
pandas.merge_asof : nearest-key joins; this function uses every order within the window.

Examples
--------
>>> import numpy as np, lumora
>>> ask = np.array([101, 102, 0], dtype=np.int64)
>>> bid = np.array([0, 0, 103], dtype=np.int64)
>>> volume = np.array([100.0, 200.0, 300.0])
>>> exchtime = np.array([0, 1_000_000_000, 3_000_000_000], dtype=np.int64)
>>> features, names = lumora.order_neighborhood_analysis(ask, bid, volume, exchtime, fixed_range=2)
>>> features.shape, features[0, [0, 1, 2, 3, 8, 9]].tolist()
((3, 18), [101.0, 1.0, 2.0, 3.0, 1.0, 1.0])
>>> names[:2]
['订单编号', '订单类型']
"""

_GAP_COLUMNS = """    The 22 feature columns: "最近时间间隔" nearest gap (seconds);
    "平均时间间隔_1%" ... "平均时间间隔_50%" (1, 2, 3, 4, 5, 10, 20, 30, 40, 50 %) mean of the
    nearest k(p) gaps with k(p) = min(n, max(1, ceil(p x n))); "平均时间间隔_全部" mean of all
    gaps; "价格分位数_10%" ... "价格分位数_90%" (10 % steps) and "价格分位数_全部" the
    position of the unit's own price among the k(p) lowest candidate prices, in [0, 1]. Rows of
    too-small groups, and units with fewer than ``min_count`` candidates, stay NaN."""

_GAP_COMMON = """volume : ndarray of float64, 1-D
    Volume of each trade record (N records).
exchtime : ndarray of float64, 1-D
    Time in nanoseconds, at least N long; divided by 1e9.
price : ndarray of float64, 1-D
    Trade price, at least N long.
flag : ndarray of int32, 1-D
    Side code: 66 buy, 83 sell (other codes allowed), at least N long."""

_GAP_OPTS = """min_count : int, default 100
    Smallest volume group, and smallest number of comparison units, that gets features.
use_flag : str, default "ignore"
    "same": compare with units of the same side; "diff": of the other side; any other string:
    with all units of the group."""

_GAP_RAISES = """ValueError
    "输入数组不能为空" -- "the input arrays must not be empty".
ValueError
    "{} 的长度 ({}) 小于 volume 的长度 ({})" -- "the length of <name> is less than the
    length of volume"."""

ENTRIES["calculate_trade_time_gap_and_price_percentile_ultra_sorted"] = f"""Time gaps and price positions of each trade among the other trades of equal volume.

A volume group is a run of consecutive records with equal volume (records are not re-sorted:
pass them sorted by volume). Each trade is compared with the other trades of its group (or the
same-side or opposite-side ones): the gaps to them in seconds, sorted, and where its own price
falls among their prices.

Parameters
----------
{_GAP_COMMON}
{_GAP_OPTS}

Returns
-------
tuple of (ndarray of float64 of shape (N, 22), list of str)
    One feature row per record and the 22 column names.
{_GAP_COLUMNS}

Raises
------
{_GAP_RAISES}
ValueError
    "exchtime 不能包含 NaN 或无穷值" -- "exchtime must not contain NaN or infinity".
ValueError
    "price 不能包含 NaN" -- "price must not contain NaN".

Notes
-----
O(g log g) per volume group of g units (the nearest units of each are a run of the time-sorted
group, its lowest prices a prefix of the price-sorted group), O(n) memory; runs on the calling
thread.

See Also
--------
calculate_order_time_gap_and_price_percentile_ultra_sorted : the same features for orders.

Examples
--------
>>> import numpy as np, lumora
>>> volume = np.array([5.0, 5.0, 5.0, 7.0])
>>> exchtime = np.array([0.0, 1.0, 3.0, 4.0]) * 1e9
>>> price = np.array([10.0, 11.0, 12.0, 10.0])
>>> flag = np.array([66, 83, 66, 83], dtype=np.int32)
>>> rows, names = lumora.calculate_trade_time_gap_and_price_percentile_ultra_sorted(
...     volume, exchtime, price, flag, min_count=2)
>>> rows.shape, rows[:, 0].tolist(), names[0]
((4, 22), [1.0, 1.0, 2.0, nan], '最近时间间隔')
"""

_ORDER_EXTRA = """    Five more columns describe the record's own order: "订单编号" order number; "买单标识"
    buy marker; "订单总量" total volume; "订单时间" latest time in seconds; "订单价格"
    volume-weighted price. A record without an order on the applicable side keeps 27 NaN."""

ENTRIES["calculate_order_time_gap_and_price_percentile_ultra_sorted"] = f"""Time gaps and price positions of each order among the other orders of equal volume.

Records are merged into orders keyed by (order number, flag): a record belongs to
``bid_order[i]`` when its flag is 66 and to ``ask_order[i]`` otherwise (records whose chosen
number is 0 are skipped). Orders are sorted by (total volume, time) and grouped by equal total
volume; each order gets the features of the trade function, and every record gets its order's
row.

Parameters
----------
{_GAP_COMMON}
ask_order : ndarray of int64, 1-D
    Ask-side order number of each record; 0 means none.
bid_order : ndarray of int64, 1-D
    Bid-side order number of each record; 0 means none.
{_GAP_OPTS}

Returns
-------
tuple of (ndarray of float64 of shape (N, 27), list of str)
    One row per record and the 27 column names.
{_GAP_COLUMNS}
{_ORDER_EXTRA}
    Here "买单标识" is 1.0 when the record's flag is 66.

Raises
------
{_GAP_RAISES}
ValueError
    "订单的总量、均价或时间为 NaN 或无穷值，无法比较" -- "an order's total volume, mean price
    or time is NaN or infinite and cannot be compared".

Notes
-----
O(n + g log g) per group of g orders; a hash map from key to order; runs on the calling
thread.

See Also
--------
calculate_order_time_gap_and_price_percentile_ultra_sorted_v2 : orders keyed by number alone.

Examples
--------
>>> import numpy as np, lumora
>>> volume = np.array([1.0, 3.0, 4.0])
>>> exchtime = np.array([0.0, 1.0, 2.0]) * 1e9
>>> price = np.array([10.0, 14.0, 12.0])
>>> flag = np.array([66, 66, 66], dtype=np.int32)
>>> ask = np.array([0, 0, 0], dtype=np.int64)
>>> bid = np.array([7, 7, 8], dtype=np.int64)
>>> rows, names = lumora.calculate_order_time_gap_and_price_percentile_ultra_sorted(
...     volume, exchtime, price, flag, ask, bid, min_count=1)
>>> float(rows[0, 0]), rows[0, 22:].tolist()
(1.0, [7.0, 1.0, 4.0, 1.0, 13.0])
"""

ENTRIES["calculate_order_time_gap_and_price_percentile_ultra_sorted_v2"] = f"""Order time-gap and price-position features, with orders keyed by number alone.

As ``calculate_order_time_gap_and_price_percentile_ultra_sorted``, except that every record feeds
both of its orders (``ask_order[i]`` then ``bid_order[i]``, each when non-zero), an order's side
is ask or bid (where it was first seen), "same"/"diff" compare sides, and row i shows the bid
order when the record has one, else the ask order.

Parameters
----------
{_GAP_COMMON}
ask_order : ndarray of int64, 1-D
    Ask-side order number of each record; 0 means none.
bid_order : ndarray of int64, 1-D
    Bid-side order number of each record; 0 means none.
{_GAP_OPTS}

Returns
-------
tuple of (ndarray of float64 of shape (N, 27), list of str)
    One row per record and the 27 column names.
{_GAP_COLUMNS}
{_ORDER_EXTRA}
    Here "买单标识" is 1.0 for the bid order, 0.0 for the ask order.

Raises
------
{_GAP_RAISES}
ValueError
    "订单的总量、均价或时间为 NaN 或无穷值，无法比较" -- "an order's total volume, mean price
    or time is NaN or infinite and cannot be compared".

Notes
-----
O(n + g log g) per group of g orders; runs on the calling thread.

See Also
--------
calculate_order_time_gap_and_price_percentile_ultra_sorted : orders keyed by (number, flag).

Examples
--------
>>> import numpy as np, lumora
>>> volume = np.array([1.0, 3.0, 4.0])
>>> exchtime = np.array([0.0, 1.0, 2.0]) * 1e9
>>> price = np.array([10.0, 14.0, 12.0])
>>> flag = np.array([66, 66, 66], dtype=np.int32)
>>> ask = np.array([5, 5, 6], dtype=np.int64)
>>> bid = np.array([7, 7, 8], dtype=np.int64)
>>> rows, names = lumora.calculate_order_time_gap_and_price_percentile_ultra_sorted_v2(
...     volume, exchtime, price, flag, ask, bid, min_count=1)
>>> rows[0, 22:].tolist()
[7.0, 1.0, 4.0, 1.0, 13.0]
"""

ENTRIES["price_volume_orderbook_correlation"] = """Per window, correlations of traded volume with resting book volume across price levels.

The trade series is cut into windows by ``mode``. In each window every price level (price x 1000
truncated) present in the trades and on both sides of the book gives one point: traded volume,
mean ask volume, mean bid volume. The window's row holds four Pearson correlations across those
points.

Parameters
----------
exchtime_trade : sequence of float
    Trade times in nanoseconds, in time order.
price_trade : sequence of float
    Trade prices.
volume_trade : sequence of float
    Trade volumes.
exchtime_ask : sequence of float
    Ask-side book times in nanoseconds.
price_ask : sequence of float
    Ask price levels.
volume_ask : sequence of float
    Volume resting at each ask level.
exchtime_bid : sequence of float
    Bid-side book times in nanoseconds.
price_bid : sequence of float
    Bid price levels.
volume_bid : sequence of float
    Volume resting at each bid level.
mode : str, default "full_day"
    Window rule: "full_day", "per_minute", "high_low_range", "local_highs", "local_lows",
    "high_to_low", "low_to_high", "new_highs", "new_lows" or "volume_percentile" (exact,
    case-sensitive).
percentile_count : int, default 100
    Number of equal-volume slices for "volume_percentile".

Returns
-------
tuple of (list of list of float, list of str)
    One row of 4 floats per window, in window order, and the 4 labels: "成交量与卖出挂单量相关性"
    r(traded, ask); "成交量与买入挂单量相关性" r(traded, bid); "成交量与买卖挂单量差相关性"
    r(traded, ask - bid); "成交量与买卖挂单量差绝对值相关性" r(traded, abs(ask - bid)). A
    window with fewer than 2 common levels gives [0.0, 0.0, 0.0, 0.0]; a correlation without
    spread is 0.0.

Raises
------
ValueError
    "Invalid mode" -- ``mode`` is not one of the ten names.
ValueError
    "exchtime_trade、price_trade和volume_trade的长度必须一致" -- "the three trade sequences must
    have equal length" (likewise for the ask and bid sequences).
ValueError
    "per_minute模式的首末成交时间超出可处理的范围" -- "in per_minute mode the first and last
    trade times are out of the range that can be handled" (infinite or huge times).

Notes
-----
Windows are inclusive at both ends, so a record on a shared boundary belongs to both. With
ascending times a window's records are found by binary search (otherwise through a time-sorted
permutation), so each window costs O(log records) plus the records in it. Windows are computed
on the
shared pool of one thread per processor, one unit per window, and collected in window order, so
the result does not depend on the thread count.

See Also
--------
pandas.DataFrame.corr : the correlations of one window's level table.

Examples
--------
>>> import lumora
>>> s = 1e9
>>> rows, labels = lumora.price_volume_orderbook_correlation(
...     [1 * s, 2 * s, 3 * s], [10.0, 10.01, 10.02], [100.0, 200.0, 300.0],
...     [1 * s, 1 * s, 1 * s], [10.0, 10.01, 10.02], [30.0, 20.0, 10.0],
...     [1 * s, 1 * s, 1 * s], [10.0, 10.01, 10.02], [10.0, 20.0, 40.0])
>>> [[round(v, 6) for v in row] for row in rows]
[[-1.0, 0.981981, -0.993399, 0.327327]]
>>> len(labels)
4
"""

ENTRIES["calculate_large_order_nearby_small_order_time_gap"] = """Mean time gap between each large trade and its nearest trades of a chosen kind.

Large trades have a volume at or above the element at index ceil(large_quantile x n) of the
sorted volumes. For each, the nearest target trades before and after it (up to ``near_number``
on each side) give time gaps in seconds; the result is the mean of the smallest
``near_number`` of them. Rows that are not large get NaN.

Parameters
----------
volumes : ndarray of float64, 1-D
    Trade volumes.
exchtimes : ndarray of float64, 1-D
    Trade times in nanoseconds, ascending; divided by 1e9.
large_quantile : float
    Quantile fraction of the large threshold (0.9 is the 90 % point).
small_quantile : float
    Quantile fraction of the small threshold (index floor(small_quantile x n)).
near_number : int
    Neighbours to collect on each side and to average (signed 64-bit, not negative).
exclude_same_time : bool, default False
    Skip targets at exactly the large trade's time.
order_type : str, default "small"
    Target kind: "mid" (between the thresholds), "full" (below the large threshold); any other
    string means "small" (at or below the small threshold).
flags : ndarray of int64 or None, default None
    Per-row flag for ``flag_filter``; None means all flags are 0.
flag_filter : str, default "ignore"
    "same": only targets with the large trade's flag; "diff": only other flags; any other
    string: all targets.
only_after : bool, default False
    Collect neighbours after the large trade only.
large_to_large : bool, default False
    Targets are other large trades (``order_type`` is then ignored).

Returns
-------
list of float
    One value per row: the mean gap in seconds for large rows with at least one neighbour, NaN
    otherwise (and for every row when ``near_number`` is 0).

Raises
------
ValueError
    "volumes和exchtimes的长度必须一致" -- "volumes and exchtimes must have equal length".
ValueError
    "flags的长度必须与volumes和exchtimes一致" -- "flags must be as long as volumes and
    exchtimes".
ValueError
    "near_number不能为负数" -- "near_number must not be negative".

Notes
-----
One sort of the volumes, then for every large row a scan outwards until enough targets are
found: O(n log n + large x scan length) time, O(n) memory; runs on the calling thread. An empty
``volumes`` returns [] before any check.

See Also
--------
pandas.merge_asof : nearest-time joins, one neighbour per side.

Examples
--------
>>> import numpy as np, lumora
>>> volumes = np.array([1.0, 100.0, 1.0, 1.0, 2.0, 1.0])
>>> exchtimes = np.array([0.0, 1.0, 3.0, 4.0, 5.0, 6.0]) * 1e9
>>> lumora.calculate_large_order_nearby_small_order_time_gap(volumes, exchtimes, 0.9, 0.5, 2)
[nan, 1.5, nan, nan, nan, nan]
"""

ENTRIES["trade_peak_analysis"] = """Volume peaks of a trade series and 16 statistics of the heavy trades around each.

A peak is a trade in the top tier (volume at or above the element at index
floor(top_tier1 x n) of the volumes sorted descending) that no other trade within
``time_window`` seconds exceeds. Its small peaks are the trades within the window whose volume
reaches the second tier, after the peak (or on both sides with ``with_forth``), optionally of
the other flag; their volumes V and time distances T (seconds) are described by 16 statistics.

Parameters
----------
exchtime : ndarray of int64, 1-D
    Trade times in nanoseconds.
volume : ndarray of float64, 1-D
    Trade volumes.
flag : ndarray of int32, 1-D
    Buy/sell flag of each trade.
top_tier1 : float
    Fraction of the volumes that forms the peak tier (0.01 is the top 1 %).
top_tier2 : float
    Fraction that forms the small-peak tier.
time_window : float
    Window in seconds (truncated to whole nanoseconds).
flag_different : bool
    Small peaks must have a flag different from the peak's.
with_forth : bool
    Small peaks may lie on both sides of the peak (the peak itself then qualifies).

Returns
-------
tuple of (ndarray of float64 of shape (peaks, 16), list of str)
    One row per peak in row order, and the 16 names: "小峰成交量总和比值" sum of V over peak
    volume; "小峰平均成交量比值" mean of V over peak volume; "小峰个数" N; "时间间隔均值秒"
    mean of T; "成交量时间相关系数" r(V, T); "DTW距离" DTW distance between V and T (Euclidean
    when N > 100); "成交量变异系数" / "时间变异系数" coefficient of variation; "成交量偏度" /
    "时间偏度" sample skewness; "成交量峰度" / "时间峰度" excess kurtosis; "成交量趋势" /
    "时间趋势" correlation with 0..N-1; "成交量自相关" / "时间自相关" lag-1 autocorrelation.
    A peak without small peaks gets 16 zeros.

Raises
------
ValueError
    "输入数组长度不一致" -- "the input arrays differ in length".

Notes
-----
Peaks are found and described on the shared pool of one thread per processor, each peak
writing its own row, so the result does not depend on the thread count. With ascending times
peaks come from a sliding-window maximum (O(n log n) with the tier sort); otherwise every
candidate is compared with every row. The DTW matrix is at most 100 x 100. An empty
``exchtime`` gives a (0, 16) array.

See Also
--------
scipy.signal.find_peaks : peaks by sample neighbours; ``distance`` is a sample count, not time.

Examples
--------
>>> import numpy as np, lumora
>>> exchtime = np.array([0, 1, 2, 3, 10], dtype=np.int64) * 1_000_000_000
>>> volume = np.array([100.0, 10.0, 60.0, 50.0, 5.0])
>>> flag = np.array([66, 83, 66, 83, 66], dtype=np.int32)
>>> rows, names = lumora.trade_peak_analysis(exchtime, volume, flag, 0.2, 0.6, 5.0, False, False)
>>> rows.shape, rows[0, :4].tolist(), names[2]
((1, 16), [1.2, 0.4, 3.0, 2.0], '小峰个数')
"""
