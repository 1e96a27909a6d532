#!/usr/bin/env bash
# Builds and runs the C++ tests in one configuration: release (default),
# asan (AddressSanitizer + UndefinedBehaviorSanitizer), tsan, or windows (a
# cross build for 64-bit Windows run under wine; see test-windows below).
set -euo pipefail
config=${1:-release}
jobs=${JOBS:-2}

# The Windows build, cross-compiled with mingw-w64 and tested under wine:
# installs what it needs, builds GoogleTest for mingw once (kept in the build
# folder), and runs the tests through ctest with wine as the emulator. mingw
# has no sanitizers, so this is a plain build.
test_windows() {
  local packages=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64
                  googletest libconcurrentqueue-dev)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
      --no-install-recommends "${missing[@]}" >/dev/null
  fi

  local dir="build/windows"
  local toolchain="$PWD/cmake/mingw-w64-x86_64-posix.cmake"
  local gtest="$PWD/$dir/mingw-googletest"
  local include="$PWD/$dir/mingw-include"
  mkdir -p "$dir"

  if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "building GoogleTest for mingw-w64 (once)"
    cmake -S /usr/src/googletest -B "$dir/mingw-googletest-build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$gtest" -DBUILD_GMOCK=OFF -Wno-deprecated \
      >/dev/null
    cmake --build "$dir/mingw-googletest-build" -j "$jobs" >/dev/null
    cmake --install "$dir/mingw-googletest-build" >/dev/null
  fi

  # The system's own include folder must stay off the mingw path (glibc
  # headers would be taken for Windows ones): a folder holding just the
  # concurrentqueue headers, every one of them, refreshed on each run.
  rm -rf "$include"
  mkdir -p "$include"
  cp -R /usr/include/concurrentqueue "$include/"

  # A prefix of our own, headless; no Mono or Gecko installers. The server
  # is started detached first and kept up (-p): one that a wine process
  # starts itself keeps that process's output open, and a piped command then
  # never ends. wineserver returns once it is listening, and the trap stops
  # it (and only it: the server of this prefix) however the run ends.
  export WINEPREFIX="$PWD/$dir/wine-prefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  if ! setsid wineserver -p </dev/null >/dev/null 2>&1; then
    echo "wineserver did not start for $WINEPREFIX; if one already runs there," \
         "stop it with: WINEPREFIX=$WINEPREFIX wineserver -k" >&2
    exit 1
  fi
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  if ! wine wineboot >/dev/null 2>&1; then
    echo "wine could not set up its prefix in $WINEPREFIX" >&2
    exit 1
  fi

  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/scripts/wine-test.sh" \
    -DGTest_DIR="$gtest/lib/cmake/GTest" \
    -DCONCURRENTQUEUE_INCLUDE_DIR="$include" \
    -DIDLEWICK_BUILD_TESTS=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

case "$config" in
  release) sanitize="" ;;
  asan) sanitize="address" ;;
  tsan) sanitize="thread" ;;
  windows) test_windows; exit 0 ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
dir="build/$config"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIDLEWICK_SANITIZE="$sanitize" -DIDLEWICK_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" -j "$jobs"
# Any sanitizer report fails the run: recovery is compiled out, and these make
# the runtime exit non-zero and keep leak checks on.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
