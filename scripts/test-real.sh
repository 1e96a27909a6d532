#!/usr/bin/env bash
# Tests of the real-inference distribution: builds what it needs (once per
# version, see setup-real.sh), then runs the backends' C++ tests and the
# Python tests of the module built with the real backends.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
venv=${IDLEWICK_REAL_VENV:-.venv-real}

JOBS=$jobs scripts/setup-real.sh
read -r -a cmake_args <<<"$(scripts/setup-real.sh --cmake-args)"

dir=build/real
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDLEWICK_BUILD_TESTS=ON \
  -DIDLEWICK_BUILD_TOOLS=OFF -DIDLEWICK_BUILD_BACKENDS=ON "${cmake_args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" --target utf8_test utf8_stream_test model_file_test \
  generation_settings_test sequence_slots_test step_costs_test llama_backend_test \
  stable_diffusion_backend_test kind_router_test fork_safe_mutex_test json_grammar_test
ctest --test-dir "$dir/tests/backends" -j "$jobs" --output-on-failure --timeout 300

"$venv/bin/python" -m pytest -q tests/python_real
