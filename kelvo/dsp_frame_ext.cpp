// halvex.dsp frame assembly in its simple form (preamble, sync word,
// payload, optional CRC-16): functions frame_bits, frame_layout,
// frame_crc_ok and frame_chips, which dsp.Frame presents.
#include "dsp_class.h"

#include "wfm_frame.h"

#include <cstring>

namespace {

// One part: a bit array (literal bits) or a dict {"kind": "pn" | "gold" |
// "alt", ...} with the generator's settings. `keep` holds a literal's array.
bool parse_part(PyObject* o, const char* what, wfm_frame_part_t& p, hxpy::Array& keep)
{
    p = wfm_frame_part_t{};
    if (!PyDict_Check(o)) {
        keep = hxpy::as_array(o, NPY_UINT8);
        if (!keep) return false;
        p.kind = WFM_FIELD_LITERAL;
        p.len = keep.size();
        p.data = keep.data<const uint8_t>();
        return true;
    }
    PyObject* kind = PyDict_GetItemString(o, "kind");
    const char* k = kind && PyUnicode_Check(kind) ? PyUnicode_AsUTF8(kind) : nullptr;
    if (!k) {
        PyErr_Format(PyExc_ValueError, "%s: a dict part needs \"kind\": \"pn\", \"gold\" or \"alt\"", what);
        return false;
    }
    if (std::strcmp(k, "pn") == 0) p.kind = WFM_FIELD_PN;
    else if (std::strcmp(k, "gold") == 0) p.kind = WFM_FIELD_GOLD;
    else if (std::strcmp(k, "alt") == 0) p.kind = WFM_FIELD_ALT;
    else {
        PyErr_Format(PyExc_ValueError, "%s: kind must be \"pn\", \"gold\" or \"alt\", got %R", what, kind);
        return false;
    }
    // The settings a part of this kind reads, every other key refused.
    static const char* pn_keys[] = {"kind", "len", "poly", "seed", "degree", "form", nullptr};
    static const char* gold_keys[] = {"kind", "len", "degree", "poly1", "seed1", "poly2", "seed2", nullptr};
    static const char* alt_keys[] = {"kind", "len", nullptr};
    const char** keys = p.kind == WFM_FIELD_PN ? pn_keys : p.kind == WFM_FIELD_GOLD ? gold_keys : alt_keys;
    PyObject *key, *val;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &val)) {
        const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        bool known = false;
        for (const char** q = keys; name && *q; ++q) known = known || std::strcmp(*q, name) == 0;
        if (!known) {
            PyErr_Format(PyExc_ValueError, "%s: unknown setting %R for kind %R", what, key, kind);
            return false;
        }
        if (std::strcmp(name, "kind") == 0) continue;
        unsigned long long v = PyLong_Check(val) ? PyLong_AsUnsignedLongLong(val) : (unsigned long long)-1;
        if (PyErr_Occurred() || !PyLong_Check(val)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s: %s must be a non-negative integer, got %R", what, name, val);
            return false;
        }
        if (std::strcmp(name, "len") == 0) p.len = v;
        else if (std::strcmp(name, "poly") == 0) p.pn_poly = v;
        else if (std::strcmp(name, "seed") == 0) p.pn_seed = v;
        else if (std::strcmp(name, "form") == 0) p.pn_form = uint32_t(v);
        else if (std::strcmp(name, "poly1") == 0) p.gold_poly1 = v;
        else if (std::strcmp(name, "seed1") == 0) p.gold_seed1 = v;
        else if (std::strcmp(name, "poly2") == 0) p.gold_poly2 = v;
        else if (std::strcmp(name, "seed2") == 0) p.gold_seed2 = v;
        else if (std::strcmp(name, "degree") == 0) {
            if (v > 64) {
                PyErr_Format(PyExc_ValueError, "%s: degree must be 1 .. 64, got %R", what, val);
                return false;
            }
            p.degree = uint32_t(v);
        }
    }
    return true;
}

// The simple frame from (sync, payload, preamble=None, preamble_repeat=1, crc=False)
// followed by any extra arguments named in `more` (formats in `fmt_more`).
struct FrameArgs {
    wfm_frame_t f{};
    hxpy::Array keep[3];
};

bool parse_frame(PyObject* sync, PyObject* payload, PyObject* pre, unsigned long long repeat, int crc, FrameArgs& a)
{
    if (!parse_part(sync, "sync", a.f.sync, a.keep[0]) || !parse_part(payload, "payload", a.f.payload, a.keep[1]))
        return false;
    if (pre && pre != Py_None) {
        if (!parse_part(pre, "preamble", a.f.preamble.part, a.keep[2])) return false;
        a.f.preamble.repeat = repeat ? repeat : 1;
    }
    a.f.crc = crc ? 1u : 0u;
    uint64_t lay[9];
    if (wfm_frame_layout(&a.f, lay) != 0) {
        PyErr_SetString(PyExc_ValueError,
                        "frame: unusable description (a PN or Gold part needs a degree in 1 .. 64 and seeds that "
                        "are not 0 in its low bits, sizes must not overflow)");
        return false;
    }
    return true;
}

PyObject* py_frame_bits(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"sync", "payload", "preamble", "preamble_repeat", "crc", nullptr};
    PyObject *sync = nullptr, *payload = nullptr, *pre = Py_None;
    unsigned long long repeat = 1;
    int crc = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|OKp", const_cast<char**>(kwlist), &sync, &payload, &pre, &repeat,
                                     &crc))
        return nullptr;
    FrameArgs a;
    if (!parse_frame(sync, payload, pre, repeat, crc, a)) return nullptr;
    const uint64_t n = wfm_frame_nbits(&a.f);
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_UINT8, n)) return nullptr;
    const uint64_t got = n ? wfm_frame_bits(&a.f, out.data<uint8_t>(), n) : 0;
    if (got != n) return PyErr_Format(PyExc_ValueError, "frame: assembly failed");
    return out.finish(got);
}

PyObject* py_frame_layout(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"sync", "payload", "preamble", "preamble_repeat", "crc", nullptr};
    PyObject *sync = nullptr, *payload = nullptr, *pre = Py_None;
    unsigned long long repeat = 1;
    int crc = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|OKp", const_cast<char**>(kwlist), &sync, &payload, &pre, &repeat,
                                     &crc))
        return nullptr;
    FrameArgs a;
    if (!parse_frame(sync, payload, pre, repeat, crc, a)) return nullptr;
    uint64_t l[9];
    wfm_frame_layout(&a.f, l);
    return Py_BuildValue("{s:(KK),s:(KK),s:(KK),s:(KK),s:K}", "preamble", (unsigned long long)l[0],
                         (unsigned long long)l[1], "sync", (unsigned long long)l[2], (unsigned long long)l[3],
                         "payload", (unsigned long long)l[4], (unsigned long long)l[5], "crc",
                         (unsigned long long)l[6], (unsigned long long)l[7], "total", (unsigned long long)l[8]);
}

PyObject* py_frame_crc_ok(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"bits", "sync", "payload", "preamble", "preamble_repeat", nullptr};
    PyObject *bo = nullptr, *sync = nullptr, *payload = nullptr, *pre = Py_None;
    unsigned long long repeat = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|OK", const_cast<char**>(kwlist), &bo, &sync, &payload, &pre,
                                     &repeat))
        return nullptr;
    FrameArgs a;
    if (!parse_frame(sync, payload, pre, repeat, 1, a)) return nullptr;
    hxpy::Array b = hxpy::as_array(bo, NPY_UINT8);
    if (!b) return nullptr;
    const uint64_t n = wfm_frame_nbits(&a.f);
    if (b.size() != n)
        return PyErr_Format(PyExc_ValueError, "frame_crc_ok: bits has %zu values, the frame %llu", b.size(),
                            (unsigned long long)n);
    const int r = wfm_frame_crc_ok(&a.f, b.data<const uint8_t>());
    if (r < 0) return PyErr_Format(PyExc_ValueError, "frame_crc_ok: the frame has no CRC to check");
    return PyBool_FromLong(r);
}

PyObject* py_frame_chips(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code", "sync", "payload", "preamble", "preamble_repeat", "crc", "pre",
                                   "pre_count", nullptr};
    PyObject *co = nullptr, *sync = nullptr, *payload = nullptr, *pre = Py_None, *pc = Py_None;
    unsigned long long repeat = 1, pre_count = 1;
    int crc = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|OKpOK", const_cast<char**>(kwlist), &co, &sync, &payload, &pre,
                                     &repeat, &crc, &pc, &pre_count))
        return nullptr;
    FrameArgs a;
    if (!parse_frame(sync, payload, pre, repeat, crc, a)) return nullptr;
    hxpy::Array code = hxpy::as_array(co, NPY_UINT8);
    if (!code) return nullptr;
    if (!code.size()) return PyErr_Format(PyExc_ValueError, "frame_chips: code must not be empty");
    hxpy::Array pcode;
    if (pc != Py_None && !(pcode = hxpy::as_array(pc, NPY_UINT8))) return nullptr;
    const uint8_t* pp = pcode ? pcode.data<const uint8_t>() : nullptr;
    const uint64_t plen = pcode ? pcode.size() : 0, pcount = pcode ? pre_count : 0;
    const uint64_t n = wfm_frame_kelvo_nchips(&a.f, plen, pcount, code.size());
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_UINT8, n)) return nullptr;
    const uint64_t got =
        n ? wfm_frame_kelvo_chips(&a.f, pp, plen, pcount, code.data<const uint8_t>(), code.size(), out.data<uint8_t>(), n)
          : 0;
    if (got != n) return PyErr_Format(PyExc_ValueError, "frame_chips: assembly failed");
    return out.finish(got);
}

HXDSP_FN("frame_bits", py_frame_bits, "(sync, payload, preamble=None, preamble_repeat=1, crc=False)",
         "The frame's bits (uint8): preamble (repeated preamble_repeat times), sync word, payload and, with crc, "
         "the CRC-16/CCITT-FALSE of the payload. A part is a bit array or a dict {\"kind\": \"pn\", \"len\", "
         "\"degree\", \"poly\" (0: the default of the degree), \"seed\", \"form\"}, {\"kind\": \"gold\", \"len\", "
         "\"degree\", \"poly1\", \"seed1\", \"poly2\", \"seed2\"} or {\"kind\": \"alt\", \"len\"} (1, 0, 1, ...).");
HXDSP_FN("frame_layout", py_frame_layout, "(sync, payload, preamble=None, preamble_repeat=1, crc=False)",
         "Offset and size (bits) of the frame's preamble, sync, payload and CRC fields, and the total.");
HXDSP_FN("frame_crc_ok", py_frame_crc_ok, "(bits, sync, payload, preamble=None, preamble_repeat=1)",
         "Whether the CRC-16 of a received frame (bits, uint8) matches its payload.");
HXDSP_FN("frame_chips", py_frame_chips,
         "(code, sync, payload, preamble=None, preamble_repeat=1, crc=False, pre=None, pre_count=1)",
         "The frame spread for transmission (uint8 chips): the preamble code `pre` repeated pre_count times, then "
         "the spreading code XORed with each frame bit.");

}  // namespace
