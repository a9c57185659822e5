"""
Task runner results as a DataFrame
==================================

`run_pools_queue` runs a factor function over (date, code) tasks in worker processes and stores
every result in a backup file; `query_backup_fast` reads the file back as arrays, which make a
DataFrame at once. The run here is small (2 workers, 5 dates x 12 codes) and works in a temporary
directory. The function imports what it uses inside its body: a worker runs its source text alone.
"""
import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import lumora


def momentum(date, code):
    import math
    import random

    rng = random.Random(date * 1000 + int(code))
    drift = (int(code) % 4 - 1.5) * 0.01
    return [drift + rng.gauss(0.0, 0.01), math.log(1 + int(code))]


dates = [20240102, 20240103, 20240104, 20240105, 20240108]
codes = [f"{i:06d}" for i in range(1, 13)]
tasks = [[date, code] for date in dates for code in codes]

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "factors.bin")
    lumora.run_pools_queue(momentum, tasks, 2, path, 2, return_results=False)
    data = lumora.query_backup_fast(path)

frame = pd.DataFrame(data["factors"], columns=["momentum", "log_size"])
frame.insert(0, "code", data["code"])
frame.insert(0, "date", pd.to_datetime(data["date"].astype(str)))
table = frame.pivot(index="date", columns="code", values="momentum").sort_index()
print(table.round(4).iloc[:, :6])

fig, ax = plt.subplots(figsize=(10, 4.8), layout="constrained")
# Trading days only, evenly spaced: positions on the axis, the dates as their labels.
days = np.arange(len(table.index))
colours = plt.get_cmap("tab20")(np.linspace(0.0, 1.0, len(table.columns), endpoint=False))
for code, colour in zip(table.columns, colours):
    ax.plot(days, table[code], marker="o", lw=1, label=code, color=colour)
ax.set_xticks(days, table.index.strftime("%Y-%m-%d"))
ax.set_xlabel("date")
ax.set_ylabel("momentum factor")
ax.set_title(f"{len(frame)} task results read back from the backup file")
ax.legend(ncols=2, fontsize=7, loc="center left", bbox_to_anchor=(1.0, 0.5), title="code")
plt.show()
