#!/usr/bin/env python3
"""Generates the package's API files from the built modules' docstrings and
text signatures:

- type stubs ``src/halvex/<module>.pyi`` for the extension modules (kelvo,
  detection, capfile, iqcast) and for ``halvex.dsp``;
- the reference page ``docs/dsp.md`` of halvex.dsp (every class with its
  parameters, methods and properties).

    PYTHONPATH=<stage> scripts/gen_api.py           # write the files
    PYTHONPATH=<stage> scripts/gen_api.py --check   # exit 1 when one is stale

The output depends only on the modules, so a test can check that the files in
the tree are current.
"""
import argparse
import importlib
import inspect
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXTENSIONS = ["kelvo", "detection", "capfile", "iqcast"]

# Parameters holding arrays, by name (everything else takes its type from its default).
ARRAYS = {"x", "taps", "code", "ref", "bank", "templ", "table", "ctrl", "bits", "symbols", "chips", "data", "iq",
          "acq_code", "data_code", "sync", "marker", "bands", "frame", "labels", "pre"}
# Parameters of required scalars, by name.
INTS = {"n", "m", "degree", "R", "seg_len", "sps", "span", "count", "poly", "poly1", "poly2", "seed1", "seed2",
        "phase", "n_up", "n_down", "n_looks", "doppler_bins", "n_noncoh", "segments", "blocks", "x_len", "reps",
        "max_errors", "window_bits", "ted"}
FLOATS = {"rate", "freq", "beta", "bn", "zeta", "mu", "u", "sigma2", "sample_rate", "symbol_rate", "in_sps",
          "norm_freq", "bn_fll", "agc_bn", "agc_alpha", "rate_aid", "pfa", "pd", "snr_db", "ref_snr_db", "fraction",
          "f1", "f2", "threshold", "up_thresh", "down_thresh", "chips_per_bit", "fs", "fc", "alpha", "t_update",
          "p", "f0_coarse", "timeout_ms"}
PARTS = {"payload", "preamble"}  # bit arrays or generator dicts
# Results of module functions, by name (the rest: an array when the function fills one).
FUNC_RETURNS = {"snr_m2m4_db": "float", "snr_data_aided_db": "float", "frame_crc_ok": "bool",
                "frame_layout": "dict[str, Any]", "bin_to_signed": "int"}


def annotation(name, default):
    if default is not inspect.Parameter.empty and default is not None and not isinstance(default, str) \
            and name != "out":
        return "bool" if isinstance(default, bool) else "int" if isinstance(default, int) else \
            "float" if isinstance(default, float) else "Any"
    if name in ARRAYS:
        return "ArrayLike" if default is inspect.Parameter.empty else "ArrayLike | None"
    if name == "out":
        return "NDArray[Any] | None"
    if name in PARTS:
        return "ArrayLike | dict[str, Any]" + (" | None" if default is None else "")
    if name == "sync" or name == "tlm":
        return "Any"
    if default is inspect.Parameter.empty or default is None:
        t = "int" if name in INTS else "float" if name in FLOATS else "Any"
        return t if default is inspect.Parameter.empty or t == "Any" else t + " | None"
    if isinstance(default, bool):
        return "bool"
    if isinstance(default, int):
        return "int"
    if isinstance(default, float):
        return "float"
    if isinstance(default, str):
        return "str"
    return "Any"


def default_text(default):
    return "..." if default is not inspect.Parameter.empty else None


def params_text(sig, skip_self):
    out, seen_pos_only, kw_only = [], False, False
    params = list(sig.parameters.values())
    if skip_self and params and params[0].name in ("self", "$self"):
        params = params[1:]
    for p in params:
        if p.kind == p.VAR_POSITIONAL:
            out.append(f"*{p.name}: Any")
            kw_only = True
            continue
        if p.kind == p.KEYWORD_ONLY and not kw_only:
            out.append("*")
            kw_only = True
        t = f"{p.name}: {annotation(p.name, p.default)}"
        if p.default is not inspect.Parameter.empty:
            t += " = ..."
        out.append(t)
        if p.kind == p.POSITIONAL_ONLY:
            seen_pos_only = True
        elif seen_pos_only:
            out.insert(len(out) - 1, "/")
            seen_pos_only = False
    if seen_pos_only:
        out.append("/")
    return out


def signature(obj):
    try:
        return inspect.signature(obj)
    except (TypeError, ValueError):
        return None


RETURNS = {"get_state": "bytes", "state_bytes": "int", "set_state": "None", "reset": "None", "destroy": "None",
           "__enter__": "Self", "__exit__": "None", "__reduce__": "tuple[Any, ...]", "__setstate__": "None"}


def method_stub(name, fn, indent="    "):
    sig = signature(fn)
    args = ["self"] + (params_text(sig, True) if sig else ["*args: Any", "**kwargs: Any"])
    ret = RETURNS.get(name)
    if ret is None:
        ret = "NDArray[Any]" if sig and "out" in sig.parameters else "Any"
    return f"{indent}def {name}({', '.join(args)}) -> {ret}: ..."


def class_stub(name, cls):
    lines = [f"class {name}:"]
    sig = signature(cls)
    init = ["self"] + (params_text(sig, False) if sig else ["*args: Any", "**kwargs: Any"])
    lines.append(f"    def __init__({', '.join(init)}) -> None: ...")
    for attr, member in sorted(vars(cls).items()):
        if attr.startswith("__") and attr not in RETURNS:
            continue
        if inspect.isdatadescriptor(member) or isinstance(member, property):
            lines.append("    @property")
            lines.append(f"    def {attr}(self) -> Any: ...")
        elif callable(member):
            lines.append(method_stub(attr, member))
    return lines


def function_stub(name, fn):
    sig = signature(fn)
    args = params_text(sig, False) if sig else ["*args: Any", "**kwargs: Any"]
    ret = FUNC_RETURNS.get(name, "NDArray[Any]" if getattr(fn, "__module__", "") in ("halvex.kelvo", "halvex.dsp")
                           or "dsp" in str(getattr(fn, "__module__", "")) else "Any")
    if name.startswith("det_") or name == "marcum_q":
        ret = "Any"
    return [f"def {name}({', '.join(args)}) -> {ret}: ..."]


HEADER = [
    "# Generated by scripts/gen_api.py from the built module: do not edit.",
    "from typing import Any",
    "",
    "from numpy.typing import ArrayLike, NDArray",
    "from typing_extensions import Self",
    "",
]


def module_stub(mod, names=None):
    lines = list(HEADER)
    names = names or sorted(n for n in dir(mod) if not n.startswith("_"))
    for n in names:
        obj = getattr(mod, n)
        if inspect.isclass(obj):
            lines += class_stub(n, obj) + [""]
        elif callable(obj):
            lines += function_stub(n, obj) + [""]
        elif isinstance(obj, (int, float, str)):
            lines += [f"{n}: {type(obj).__name__}", ""]
    return "\n".join(lines).rstrip() + "\n"


def reference(dsp):
    out = ["# halvex.dsp reference", "",
           "Generated by `scripts/gen_api.py` from the docstrings of `halvex.dsp`; do not edit.", "",
           dsp.__doc__.strip(), ""]
    classes = [n for n in dsp.__all__ if inspect.isclass(getattr(dsp, n))]
    funcs = [n for n in dsp.__all__ if not inspect.isclass(getattr(dsp, n))]
    out += ["## Classes", ""]
    for n in classes:
        cls = getattr(dsp, n)
        sig = signature(cls)
        out += [f"### `{n}{sig if sig else '(...)'}`", "", inspect.cleandoc(cls.__doc__ or ""), ""]
        methods, props = [], []
        for attr, member in sorted(vars(cls).items()):
            if attr.startswith("_"):
                continue
            doc = inspect.getdoc(member) or ""
            first = doc.splitlines()[0] if doc else ""
            if inspect.isdatadescriptor(member) or isinstance(member, property):
                props.append(f"- `{attr}`: {first}")
            elif callable(member):
                s = signature(member)
                shown = str(s).replace("(self, /, ", "(").replace("(self, /)", "()").replace("(self, ", "(") if s else "(...)"
                methods.append(f"- `{attr}{shown}`: {first}")
        if methods:
            out += ["Methods:", ""] + methods + [""]
        if props:
            out += ["Properties (read-only):", ""] + props + [""]
    out += ["## Functions", ""]
    for n in funcs:
        fn = getattr(dsp, n)
        out += [f"- `{n}{signature(fn)}`: {(inspect.getdoc(fn) or '').splitlines()[0]}"]
    return "\n".join(out).rstrip() + "\n"


def outputs():
    files = {}
    for name in EXTENSIONS:
        try:
            mod = importlib.import_module(f"halvex.{name}")
        except ImportError:
            continue
        if name == "kelvo":
            # the halvex.dsp classes are presented (and stubbed) by halvex.dsp
            names = sorted(n for n in dir(mod) if not n.startswith("_")
                           and getattr(getattr(mod, n), "__module__", "") != "halvex.dsp")
            names = [n for n in names if not (callable(getattr(mod, n)) and not inspect.isclass(getattr(mod, n))
                                              and n != "bin_to_signed")]
            files[f"src/halvex/{name}.pyi"] = module_stub(mod, names)
        else:
            files[f"src/halvex/{name}.pyi"] = module_stub(mod)
    dsp = importlib.import_module("halvex.dsp")
    files["src/halvex/dsp.pyi"] = module_stub(dsp, list(dsp.__all__))
    files["docs/dsp.md"] = reference(dsp)
    return files


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="report stale files instead of writing them")
    a = ap.parse_args()
    stale = []
    for rel, text in outputs().items():
        path = ROOT / rel
        if a.check:
            if not path.exists() or path.read_text() != text:
                stale.append(rel)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
    if stale:
        print("stale (run scripts/gen_api.py): " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
