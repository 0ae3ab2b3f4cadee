#!/usr/bin/env python3
"""An independent model of the engine's HashTable, written from its rules
(hashes, probe walk, float32 growth test, fused grown size, purge past a
removed bucket, resize in bucket order). It prints the golden values that
core/types/hash_table_test.cc and core/general/io/data_dictionary_test.cc
compare against: the growth history of 300 keys of each prefix, and the
bucket orders of small key sets and of the gallery's dictionaries.

Run: python3 testing/tools/hash_table_model.py
"""
import struct

MASK = 0xFFFFFFFF


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def primary_hash(key):
    h = 0
    for b in key:
        h = (h * 65599 + b) & MASK
    return h


def probe_step(key):
    h = 5381
    for b in key:
        h = (h * 31 + b) & MASK
    ror = lambda v, s: ((v >> s) | (v << (32 - s))) & MASK
    x = ((h - 1) - (h << 9)) & MASK
    x ^= ror(x, 14)
    x = (x * 17) & MASK
    x ^= ror(x, 10)
    signed = x - (1 << 32) if x & 0x80000000 else x
    if signed > 0:
        return signed
    return 1 if signed == 0 else -signed


def grown_size(n):
    # n * 1.75 + 1 is exact in double for these n; one rounding to float
    # is what a fused multiply-add in single precision gives.
    return int(f32(n * 1.75 + 1.0))


def needs_growth(count, n):
    return f32(count) >= f32(f32(n) * f32(0.8))


class Table:
    def __init__(self):
        self.buckets = []  # [state, key, value]; 0 empty, 1 removed, 2 used
        self.count = 0

    def resize(self, size):
        rebuilt = Table()
        if size >= 1:
            rebuilt.buckets = [[0, b"", None] for _ in range(max(size, 5))]
        for state, key, value in self.buckets:
            if state >= 2:
                rebuilt.insert(key, value)
        self.buckets, self.count = rebuilt.buckets, rebuilt.count

    def insert(self, key, value):
        h1, step = primary_hash(key), probe_step(key)
        while True:
            n = len(self.buckets)
            if needs_growth(self.count, n):
                if n < grown_size(n):
                    self.resize(grown_size(n))
                n = len(self.buckets)
            if n:
                start = i = h1 % n
                found = False
                while True:
                    e = self.buckets[i]
                    if e[0] < 2 or e[1] == key:
                        found = True
                        break
                    i = (i + step) % n
                    if i == start:
                        break
                if found:
                    e = self.buckets[i]
                    if e[0] == 1:
                        j = (i + step) % n
                        while j != start:
                            later = self.buckets[j]
                            if later[0] == 0:
                                break
                            if later[0] >= 2 and later[1] == key:
                                later[0], later[1] = 1, b""
                                self.count -= 1
                            j = (j + step) % n
                    if e[0] < 2:
                        self.count += 1
                    e[0], e[1], e[2] = 2, key, value
                    return
            if n < grown_size(n):
                self.resize(grown_size(n))

    def remove(self, key):
        n = len(self.buckets)
        if not n:
            return
        start = i = primary_hash(key) % n
        step = probe_step(key)
        while True:
            e = self.buckets[i]
            if e[0] == 0:
                return
            if e[0] >= 2 and e[1] == key:
                e[0], e[1] = 1, b""
                self.count -= 1
            i = (i + step) % n
            if i == start:
                return

    def order(self):
        return [e[1].decode() for e in self.buckets if e[0] >= 2]


def growths(prefix, count=300):
    table, out = Table(), []
    for i in range(count):
        before, c = len(table.buckets), table.count
        table.insert(("%s%d" % (prefix, i)).encode(), i)
        if len(table.buckets) != before:
            out.append((c, len(table.buckets)))
    return out


def dictionary_order(keys):
    """Bucket order of a dictionary whose setters set `keys` in this order
    (each setter removes the key before inserting it)."""
    table = Table()
    for key in keys:
        table.remove(key.encode())
        table.insert(key.encode(), None)
    return table.order()


if __name__ == "__main__":
    for prefix in ("entry_", "key"):
        print(prefix, growths(prefix))
    print("c f:", dictionary_order(["c", "f"]))
    print("k1..k5:", dictionary_order(["k1", "k2", "k3", "k4", "k5"]))
    print("small:", dictionary_order(["b", "f", "s", "i", "d"]))
    gallery = dictionary_order(["objects", "version", "n", "mean", "var"])
    print("gallery:", gallery)
    template = dictionary_order(["model", "is_reflected", "argument",
                                 "precodes"])
    # A copy (assignment into an array element) inserts in bucket order.
    print("template:", template, "copied:", dictionary_order(template))
    print("precode:", dictionary_order(["ordering", "magnitude"]))
