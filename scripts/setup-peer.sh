#!/usr/bin/env bash
# Prepares the peer of bench/real.py: llama-cpp-python, the Python binding
# over the same llama.cpp source that scripts/setup-real.sh builds, in a
# virtual environment of its own in the cache outside the clone, so that
# later runs and clones on this machine reuse it.
#
# The binding is built with AVX2, FMA and F16C and without -march=native:
# its default native build crashes on this machine's processor while
# decoding a prompt. The wheel is kept in the cache's wheels/ folder and
# installed from there when present, so it is compiled once per machine.
#
# Prints the peer interpreter's path on its last line of stdout. With
# --python, prints only that path (nothing is installed).
#
# Environment: JOBS (parallel build jobs, 2), IDLEWICK_CACHE (the cache
# folder, ${XDG_CACHE_HOME:-$HOME/.cache}/idlewick).
set -euo pipefail
cd "$(dirname "$0")/.."

LLAMA_CPP_PYTHON_VERSION=0.3.36
PEER_CMAKE_ARGS="-DGGML_NATIVE=OFF -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON"

cache=${IDLEWICK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/idlewick}
venv="$cache/peer-venv"
wheels="$cache/wheels"
marker="$venv/.complete"
stamp="llama-cpp-python==$LLAMA_CPP_PYTHON_VERSION $PEER_CMAKE_ARGS"

if [ "${1:-}" = "--python" ]; then
  echo "$venv/bin/python"
  exit 0
fi

say() { echo "setup-peer: $*" >&2; }

if [ -e "$marker" ] && [ "$(cat "$marker")" = "$stamp" ]; then
  echo "$venv/bin/python"
  exit 0
fi

scripts/setup-system.sh >&2  # cmake, ninja and g++ for a build from source
python=$(scripts/find-python.sh)
mkdir -p "$wheels"

shopt -s nullglob
cached=("$wheels"/llama_cpp_python-"$LLAMA_CPP_PYTHON_VERSION"-*.whl)
shopt -u nullglob
if [ ${#cached[@]} -eq 0 ]; then
  say "building llama-cpp-python $LLAMA_CPP_PYTHON_VERSION ($PEER_CMAKE_ARGS) into $wheels;" \
      "this takes a while on few cores"
  log="$wheels/build-llama-cpp-python-$LLAMA_CPP_PYTHON_VERSION.log"
  # Only the binding is built from source; its build tools come as wheels.
  CMAKE_ARGS="$PEER_CMAKE_ARGS" CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-2}" \
    "$python" -m pip wheel -q --disable-pip-version-check --no-deps \
    --no-binary llama-cpp-python -w "$wheels" "llama-cpp-python==$LLAMA_CPP_PYTHON_VERSION" \
    >"$log" 2>&1 || { tail -n 60 "$log" >&2; say "failed; full log: $log"; exit 1; }
  cached=("$wheels"/llama_cpp_python-"$LLAMA_CPP_PYTHON_VERSION"-*.whl)
fi

say "installing ${cached[0]##*/} into $venv"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >&2
# The wheel's dependencies (numpy, jinja2, diskcache, typing-extensions)
# come from the package index.
"$venv/bin/python" -m pip install -q --disable-pip-version-check "${cached[0]}" >&2
"$venv/bin/python" -c "import llama_cpp; assert llama_cpp.__version__ == '$LLAMA_CPP_PYTHON_VERSION', llama_cpp.__version__"
echo "$stamp" >"$marker"
echo "$venv/bin/python"
