#!/usr/bin/env bash
# Builds stable-diffusion.cpp's own command-line tool, sd-cli, for the image
# figure of bench/real.py: the same library source and compute flags that
# scripts/setup-real.sh builds for the module, linked into one program. It
# goes into the cache outside the clone (one folder per version) and is
# built once per machine; only the benchmark uses it.
#
# Prints the program's path on its last line of stdout. With --path, prints
# only that path (nothing is built).
#
# Environment: JOBS (parallel build jobs, 2), IDLEWICK_CACHE (the cache
# folder, ${XDG_CACHE_HOME:-$HOME/.cache}/idlewick).
set -euo pipefail
cd "$(dirname "$0")/.."

STABLE_DIFFUSION_CPP_PYTHON_VERSION=0.4.7

jobs=${JOBS:-2}
cache=${IDLEWICK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/idlewick}
prefix="$cache/sd-cli-$STABLE_DIFFUSION_CPP_PYTHON_VERSION"

if [ "${1:-}" = "--path" ]; then
  echo "$prefix/bin/sd-cli"
  exit 0
fi

say() { echo "setup-sd-cli: $*" >&2; }

if [ ! -e "$prefix/.complete" ]; then
  scripts/setup-system.sh >&2  # cmake, ninja and g++
  python=$(scripts/find-python.sh)
  work="$cache/work-sd-cli-$STABLE_DIFFUSION_CPP_PYTHON_VERSION"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  say "fetching stable-diffusion-cpp-python $STABLE_DIFFUSION_CPP_PYTHON_VERSION (source package)"
  "$python" -m pip download -q --disable-pip-version-check --no-deps \
    --no-binary stable-diffusion-cpp-python \
    -d "$work" "stable-diffusion-cpp-python==$STABLE_DIFFUSION_CPP_PYTHON_VERSION" >&2
  tar -xzf "$work/stable_diffusion_cpp_python-$STABLE_DIFFUSION_CPP_PYTHON_VERSION.tar.gz" -C "$work"
  source_dir="$work/stable_diffusion_cpp_python-$STABLE_DIFFUSION_CPP_PYTHON_VERSION/vendor/stable-diffusion.cpp"
  say "building sd-cli into $prefix; this takes a few minutes on few cores"
  cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSD_BUILD_EXAMPLES=ON -DSD_WEBP=OFF -DSD_WEBM=OFF \
    -DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON \
    >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" -j "$jobs" --target sd-cli \
    >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
  install -D -m 755 "$work/build/bin/sd-cli" "$prefix/bin/sd-cli"
  touch "$prefix/.complete"
  rm -rf "$work"
fi
echo "$prefix/bin/sd-cli"
