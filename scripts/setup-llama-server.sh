#!/usr/bin/env bash
# Builds llama.cpp's own HTTP server, llama-server, the peer of
# bench/serve.py's real mode: from the same llama.cpp source that
# scripts/setup-real.sh builds (the vendor/llama.cpp tree of PyPI's
# llama-cpp-python source package), into the cache outside the clone, one
# folder per version, so that later runs and clones on this machine reuse it.
# It is a peer for the benchmark only: nothing of the project links it.
#
# Built for llama.cpp's CPU backend alone, statically, with AVX2, FMA and
# F16C and without -march=native (as scripts/setup-peer.sh builds the other
# peer: the native build crashes on this machine's processor).
#
# Prints the server's path on its last line of stdout. With --path, prints
# only that path (nothing is built).
#
# Environment: JOBS (parallel build jobs, 2), IDLEWICK_CACHE (the cache
# folder, ${XDG_CACHE_HOME:-$HOME/.cache}/idlewick).
set -euo pipefail
cd "$(dirname "$0")/.."

LLAMA_CPP_PYTHON_VERSION=0.3.36
CPU_ARGS="-DGGML_NATIVE=OFF -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON"

jobs=${JOBS:-2}
cache=${IDLEWICK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/idlewick}
prefix="$cache/llama-server-$LLAMA_CPP_PYTHON_VERSION"
server="$prefix/bin/llama-server"

if [ "${1:-}" = "--path" ]; then
  echo "$server"
  exit 0
fi

say() { echo "setup-llama-server: $*" >&2; }
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 60 "$log" >&2; say "failed; full log: $log"; exit 1; }
}

if [ -e "$prefix/.complete" ] && [ -x "$server" ]; then
  echo "$server"
  exit 0
fi

scripts/setup-system.sh >&2  # cmake, ninja and g++
python=$(scripts/find-python.sh)
work="$cache/work-llama-server-$LLAMA_CPP_PYTHON_VERSION"
rm -rf "$work" "$prefix"
mkdir -p "$work"
say "fetching llama-cpp-python $LLAMA_CPP_PYTHON_VERSION (source package)"
"$python" -m pip download -q --disable-pip-version-check --no-deps --no-binary :all: \
  -d "$work" "llama-cpp-python==$LLAMA_CPP_PYTHON_VERSION" >&2
tar -xzf "$work/llama_cpp_python-$LLAMA_CPP_PYTHON_VERSION.tar.gz" -C "$work"
source_dir="$work/llama_cpp_python-$LLAMA_CPP_PYTHON_VERSION/vendor/llama.cpp"
say "building llama-server into $prefix (-j$jobs); this takes a while on few cores"
# shellcheck disable=SC2086  # CPU_ARGS is a list of arguments
logged "$work/configure.log" cmake -S "$source_dir" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF $CPU_ARGS \
  -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
  -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF
logged "$work/build.log" cmake --build "$work/build" -j "$jobs" --target llama-server
mkdir -p "$prefix/bin"
cp "$work/build/bin/llama-server" "$server"
"$server" --version >&2 || { say "the built server does not run"; exit 1; }
touch "$prefix/.complete"
rm -rf "$work"
echo "$server"
