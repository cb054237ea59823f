# Sourced by the scripts: chooses the Python interpreter they install into and
# run with, and exports it as PY and PYTHON.
#
# $PYTHON (default python3) is used as it is when it accepts installs: a
# virtual environment, or an interpreter of its own (pyenv, conda, ...). An
# interpreter that refuses them (Debian's own Python: PEP 668,
# "externally-managed-environment") gets a virtual environment of the
# project's instead, made once in $HX_VENV (default .venv in the source tree)
# and used from then on.

hx_externally_managed() {
  "$1" - <<'PYEOF'
import os, sys, sysconfig
in_venv = sys.prefix != getattr(sys, "base_prefix", sys.prefix)
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if not in_venv and os.path.isfile(marker) else 1)
PYEOF
}

hx_choose_python() {
  local base=${PYTHON:-python3}
  if ! command -v "$base" >/dev/null 2>&1; then
    echo "$0: no Python interpreter '$base' (set PYTHON, or install python3)" >&2
    return 1
  fi
  base=$(command -v "$base")
  if ! hx_externally_managed "$base"; then
    PY=$base
  else
    local venv=${HX_VENV:-$HX_ROOT/.venv}
    if [ ! -x "$venv/bin/python" ]; then
      echo "$0: $base does not accept installs (externally managed): making the virtual environment $venv" >&2
      if ! "$base" -m venv "$venv"; then
        echo "$0: cannot make a virtual environment with $base (on Debian: apt-get install python3-venv)" >&2
        return 1
      fi
    fi
    PY=$venv/bin/python
  fi
  PYTHON=$PY
  export PY PYTHON
}

# pip install, quiet when it works; on failure its whole output and exit status 1.
hx_pip_install() {
  local log
  log=$(mktemp)
  if ! "$PY" -m pip install -q --disable-pip-version-check "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$0: pip install $* failed" >&2
    return 1
  fi
  grep -v -i "warning" "$log" >&2 || true   # only the filter's "no line left" is ignored here
  rm -f "$log"
}

HX_ROOT=${HX_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
