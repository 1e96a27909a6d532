#!/usr/bin/env bash
# Writes bindings/_idlewick_core.pyi, the type stub of the extension module,
# with pybind11-stubgen from the built module itself: the stub says what the
# binding declares (names, signatures, docstrings) and is never edited by
# hand. Run it after changing the binding and rebuilding (`make install`),
# and commit the stub with the change.
#
#   scripts/gen-stubs.sh           rewrite the committed stub
#   scripts/gen-stubs.sh --check   only compare: print the difference and
#                                  fail when the committed stub is stale
#                                  (tests/python/test_module.py runs this)
#
# PYTHON (default .venv/bin/python) is the interpreter whose installed module
# is read. It must be the default, mock-only build: the stub the wheel ships
# describes that one, and the real build's extra members would otherwise
# come and go with whichever build was installed last.
set -euo pipefail
cd "$(dirname "$0")/.."
stub=bindings/_idlewick_core.pyi
python=${PYTHON:-.venv/bin/python}
# Made absolute without resolving links: a virtual environment's python is a
# link, and resolving it would leave the environment.
case "$python" in
  /*) ;;
  */*) python="$PWD/$python" ;;
esac

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# From an empty folder, so that only the installed module can be imported.
cd "$out"
if ! "$python" -c 'import _idlewick_core, sys; sys.exit(_idlewick_core.has_real_backends())'; then
  echo "gen-stubs: $python imports the real build of _idlewick_core;" \
       "generate the stub from the default build (make install)" >&2
  exit 1
fi
"$python" -m pybind11_stubgen --exit-code -o "$out/stubs" _idlewick_core >"$out/log" 2>&1 || {
  cat "$out/log" >&2
  exit 1
}
cd - >/dev/null

if [ "$check" -eq 1 ]; then
  if ! diff -u "$stub" "$out/stubs/_idlewick_core.pyi"; then
    echo "gen-stubs: $stub differs from what pybind11-stubgen makes of the" \
         "installed module (above); run scripts/gen-stubs.sh and commit it" >&2
    exit 1
  fi
  exit 0
fi
cp "$out/stubs/_idlewick_core.pyi" "$stub"
echo "gen-stubs: wrote $stub"
