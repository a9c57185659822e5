"""Backup queries on a 1,000,000-record, 20-factor file against reading the same file with
numpy.memmap and a structured dtype (no parsing at all: the physical limit of the layout)."""
import os
import struct
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from harness import compare  # noqa: E402

import lumora  # noqa: E402

RECORDS, FACTORS = 1_000_000, 20

DTYPE = np.dtype([("date", "<i8"), ("hash", "<u8"), ("timestamp", "<i8"), ("nf", "<u4"),
                  ("code_len", "<u4"), ("code", "S32"), ("factors", "<f8", (FACTORS,)),
                  ("checksum", "<u4")])


def write_file(path):
    rng = np.random.default_rng(0)
    recs = np.zeros(RECORDS, DTYPE)
    recs["date"] = np.repeat(np.arange(20240101, 20240101 + RECORDS // 5000), 5000)[:RECORDS]
    recs["timestamp"] = 1_700_000_000_000 + np.arange(RECORDS)
    recs["nf"] = FACTORS
    codes = np.char.add(np.char.zfill(np.arange(5000).astype(str), 6), ".SZ")
    recs["code"] = np.tile(codes, RECORDS // 5000).astype("S32")
    recs["code_len"] = 9
    recs["factors"] = rng.normal(size=(RECORDS, FACTORS))
    header = b"LMBACKUP" + struct.pack("<IQII", 2, RECORDS, DTYPE.itemsize, FACTORS) + b"\0" * 36
    with open(path, "wb") as f:
        f.write(header)
        f.write(recs.tobytes())


def memmap_table(path):
    recs = np.memmap(path, dtype=DTYPE, mode="r", offset=64, shape=(RECORDS,))
    return {"date": np.array(recs["date"]), "code": recs["code"].astype("U"),
            "timestamp": np.array(recs["timestamp"]), "factors": np.array(recs["factors"])}


def memmap_numeric(path):
    recs = np.memmap(path, dtype=DTYPE, mode="r", offset=64, shape=(RECORDS,))
    return np.array(recs["date"]), np.array(recs["timestamp"]), np.array(recs["factors"])


def memmap_column(path, j):
    recs = np.memmap(path, dtype=DTYPE, mode="r", offset=64, shape=(RECORDS,))
    return np.array(recs["factors"][:, j])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "backup.bin")
        write_file(path)
        print(f"file: {RECORDS} records x {FACTORS} factors, {os.path.getsize(path) / 1e6:.0f} MB, "
              f"{os.cpu_count()} logical processors")
        compare("query_backup_fast (all columns)", lambda: lumora.query_backup_fast(path),
                lambda: memmap_table(path), "memmap + code .astype(U)", repeat=3)
        compare("query_backup_fast (all columns)", lambda: lumora.query_backup_fast(path),
                lambda: memmap_numeric(path), "memmap numeric only", repeat=3)
        dates = list(range(20240101, 20240111))
        compare("query_backup_fast (10 dates)", lambda: lumora.query_backup_fast(path, dates=dates),
                lambda: (lambda t: {k: v[np.isin(t["date"], dates)] for k, v in t.items()})(
                    memmap_table(path)), "memmap + np.isin", repeat=3)
        compare("query_backup_factor_only_ultra_fast",
                lambda: lumora.query_backup_factor_only_ultra_fast(path, 7),
                lambda: memmap_column(path, 7), "memmap column copy", repeat=5)
        compare("query_backup_factor_only", lambda: lumora.query_backup_factor_only(path, 7),
                lambda: memmap_column(path, 7), "memmap column copy", repeat=5)
        compare("query_backup (matrix)", lambda: lumora.query_backup(path),
                lambda: memmap_numeric(path), "memmap numeric only", repeat=3)


if __name__ == "__main__":
    main()
