"""A small reader of BLUE type-1000 files, written from the format's public
description: the 512-byte header control block, the main-header keyword
list, the extended header of typed keyword records and the data."""
import struct

import numpy as np

FORMATS = {"CF": ("<f4", 2), "CD": ("<f8", 2), "CL": ("<i4", 2), "CI": ("<i2", 2), "CB": ("i1", 2),
           "SF": ("<f4", 1), "SD": ("<f8", 1), "SL": ("<i4", 1), "SI": ("<i2", 1), "SB": ("i1", 1)}
KW_TYPES = {"B": "b", "I": "h", "L": "i", "T": "i", "X": "q", "F": "f", "D": "d"}


class Blue:
    def __init__(self, blob):
        assert len(blob) >= 512 and blob[:4] == b"BLUE", "not a BLUE header"
        self.head_rep = blob[4:8].decode()
        self.data_rep = blob[8:12].decode()
        assert self.head_rep in ("EEEI", "IEEE")
        e = "<" if self.head_rep == "EEEI" else ">"
        self.endian = e
        u = lambda fmt, off: struct.unpack_from(e + fmt, blob, off)[0]
        self.detached, self.protected, self.pipe = u("i", 12), u("i", 16), u("i", 20)
        self.ext_start, self.ext_size = u("i", 24), u("i", 28)
        self.data_start, self.data_size = u("d", 32), u("d", 40)
        self.type = u("i", 48)
        self.format = blob[52:54].decode()
        self.flagmask = u("h", 54)
        self.timecode = u("d", 56)
        self.keylength = u("i", 160)
        area = blob[164 : 164 + self.keylength]
        self.main_keywords = [kv.decode() for kv in area.split(b"\0") if kv]
        self.xstart, self.xdelta, self.xunits = u("d", 256), u("d", 264), u("i", 272)
        self.blob = blob
        self.extended = self._walk()

    def _walk(self):
        """(tag, type, values, entry offset, entry size) of every extended-header record."""
        out = []
        if self.ext_size == 0:
            return out
        e, b = self.endian, self.blob
        start = self.ext_start * 512
        assert start + self.ext_size <= len(b), "extended header beyond the file"
        pos, end = start, start + self.ext_size
        while pos < end:
            lkey, lext, ltag, typ = struct.unpack_from(e + "IhBc", b, pos)
            assert lkey >= 8 and lkey % 8 == 0 and pos + lkey <= end and 8 <= lext <= lkey
            nval = lkey - lext
            raw = b[pos + 8 : pos + 8 + nval]
            tag = b[pos + 8 + nval : pos + 8 + nval + ltag].decode()
            typ = typ.decode()
            if typ == "A":
                val = raw.decode()
            else:
                code = KW_TYPES[typ]
                val = list(struct.unpack(e + code * (nval // struct.calcsize(code)), raw))
            out.append((tag, typ, val, pos - start, lkey))
            pos += lkey
        return out

    def data(self, path):
        dt, comps = FORMATS[self.format]
        dt = np.dtype(dt).newbyteorder("<" if self.data_rep == "EEEI" else ">")
        count = int(self.data_size) // dt.itemsize
        return np.fromfile(path, dt, count=count, offset=int(self.data_start))


def read(path):
    with open(path, "rb") as f:
        return Blue(f.read())
