#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a normal build (Release,
# without debug information, as most users build), an ASan+UBSan build and a
# TSan build (both RelWithDebInfo), each in its own folder under build/,
# with warnings as errors. Then a short fuzz run, a format check, and a user's
# project built against an installed copy (tests/consumer/run.sh).
# Usage: scripts/test.sh [normal|asan|tsan|fuzz|format|consumer ...]   (default: all)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
mkdir -p "$root/build"
stages=("$@")
if ((${#stages[@]} == 0)); then stages=(format normal asan tsan fuzz consumer); fi

failed=()

run_build() {
  local name=$1 build_type=$2 sanitize=$3 ctest_extra=$4
  local dir="$root/build/test-$name"
  echo "==> [$name] configure ($build_type)"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$build_type" -DORVIK_WERROR=ON \
    -DORVIK_SANITIZE="$sanitize" -DORVIK_BUILD_EXAMPLES=ON >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  echo "==> [$name] build"
  cmake --build "$dir" -j "$jobs" 2>&1 | tail -n 50
  [[ ${PIPESTATUS[0]} -eq 0 ]] || return 1
  echo "==> [$name] test"
  # shellcheck disable=SC2086
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 $ctest_extra)
}

for stage in "${stages[@]}"; do
  case $stage in
    format)
      echo "==> [format] clang-format check"
      mapfile -t files < <(git ls-files '*.h' '*.cpp')
      if ((${#files[@]} > 0)) && ! clang-format --dry-run -Werror "${files[@]}"; then
        failed+=(format)
      fi
      ;;
    normal)
      run_build normal Release "" "" || failed+=(normal)
      ;;
    asan)
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      run_build asan RelWithDebInfo "address,undefined" "-LE e2e" || failed+=(asan)
      ;;
    tsan)
      export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
      run_build tsan RelWithDebInfo "thread" "-LE e2e" || failed+=(tsan)
      ;;
    fuzz)
      if [[ -x fuzz/build_and_run.sh ]]; then
        echo "==> [fuzz] short runs"
        bash fuzz/build_and_run.sh 20 "$root/build/fuzz" || failed+=(fuzz)
      fi
      ;;
    consumer)
      echo "==> [consumer] install and build a user's project against it"
      JOBS=$jobs bash tests/consumer/run.sh "$root/build/consumer" || failed+=(consumer)
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done

if ((${#failed[@]} > 0)); then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "All stages passed: ${stages[*]}"
