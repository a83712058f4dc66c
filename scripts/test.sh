#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a normal build (Release,
# without debug information, as most users build), an ASan+UBSan build and a
# TSan build (both RelWithDebInfo, with -g1), each in its own folder under build/,
# with warnings as errors. Then a short fuzz run, a format check, and a user's
# project built against an installed copy (tests/consumer/run.sh), which
# installs the normal build instead of building the static library again.
# The docs stage builds the API reference with no warning allowed for the
# public headers and checks its links.
# Usage: scripts/test.sh [format|docs|normal|asan|tsan|fuzz|consumer ...]   (default: all)
#        scripts/test.sh --quick   configure, build and run the normal suite alone
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
mkdir -p "$root/build"
stages=("$@")
if ((${#stages[@]} == 0)); then stages=(format docs normal asan tsan fuzz consumer); fi
if [[ ${stages[*]} == --quick ]]; then stages=(normal); fi
# The normal build is configured for a prefix that never exists, so that the
# consumer stage can install it elsewhere and check that nothing names it.
normal_prefix=/nonexistent/orvik-configured-prefix
normal_passed=0
# The sanitizer builds carry line tables and function names (-g1): what the
# sanitizers' reports and the stack resolution need, for a quarter less
# compile time than full debug information (the stack tests' fixture keeps
# its own -g). Their library is built in unity batches, so its files'
# file-local names must differ from one another's (the normal build, file
# by file as users build it, does not show a clash: these builds do).
# The test code itself is compiled at -O1 there (the library at -O2); GCC 12's
# -O1 loses the ranges that show an inline copy's long branch unreachable for
# a short literal and reports it as an overread (the Release build keeps the
# warning).
sanitizer_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DORVIK_UNITY_LIBRARY=ON
  "-DORVIK_TEST_COMPILE_OPTIONS=-O1;-Wno-stringop-overread")

failed=()

# The normal build's end-to-end run (the metrics command for its full length
# against a real rsyslog on /dev/log) is almost all waiting: it runs in the
# background while the next stage builds, and every stage waits for it
# before it runs a test, so that nothing else meets its /dev/log.
e2e_pid=""
e2e_log="$root/build/test-normal.e2e.log"
start_e2e() {
  (cd "$root/build/test-normal" && ctest --output-on-failure --timeout 600 -L e2e) \
    >"$e2e_log" 2>&1 &
  e2e_pid=$!
  echo "==> [normal] end-to-end run started in the background"
}
finish_e2e() {
  [[ -n $e2e_pid ]] || return 0
  local started=$SECONDS rc=0
  wait "$e2e_pid" || rc=$?
  e2e_pid=""
  echo "==> [normal] end-to-end run (waited $((SECONDS - started)) s for it)"
  cat "$e2e_log"
  ((rc == 0)) || failed+=(normal-e2e)
}

run_build() {
  local name=$1 build_type=$2 sanitize=$3 ctest_extra=$4
  shift 4
  local dir="$root/build/test-$name"
  # Ninja starts a target's compiles before the libraries it links are done.
  local generator=Ninja
  command -v ninja >/dev/null || generator="Unix Makefiles"
  if [[ -f $dir/CMakeCache.txt ]] &&
    ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  echo "==> [$name] configure ($build_type)"
  cmake -S "$root" -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE="$build_type" -DORVIK_WERROR=ON \
    -DORVIK_SANITIZE="$sanitize" -DORVIK_BUILD_EXAMPLES=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  echo "==> [$name] build"
  cmake --build "$dir" -j "$jobs" 2>&1 | tail -n 50
  [[ ${PIPESTATUS[0]} -eq 0 ]] || return 1
  finish_e2e
  echo "==> [$name] test"
  # shellcheck disable=SC2086
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 $ctest_extra)
}

for stage in "${stages[@]}"; do
  stage_start=$SECONDS
  case $stage in
    format)
      echo "==> [format] clang-format check"
      mapfile -t files < <(git ls-files '*.h' '*.cpp')
      if ((${#files[@]} > 0)) && ! clang-format --dry-run -Werror "${files[@]}"; then
        failed+=(format)
      fi
      ;;
    normal)
      if run_build normal Release "" "-LE e2e" -DCMAKE_INSTALL_PREFIX="$normal_prefix" \
        -DBUILD_SHARED_LIBS=OFF; then
        normal_passed=1
        start_e2e
      else
        failed+=(normal)
      fi
      ;;
    asan)
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      run_build asan RelWithDebInfo "address,undefined" "-LE e2e" "${sanitizer_flags[@]}" ||
        failed+=(asan)
      ;;
    tsan)
      export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
      run_build tsan RelWithDebInfo "thread" "-LE e2e" "${sanitizer_flags[@]}" || failed+=(tsan)
      ;;
    fuzz)
      if [[ -x fuzz/build_and_run.sh ]]; then
        echo "==> [fuzz] short runs"
        JOBS=$jobs bash fuzz/build_and_run.sh 20 "$root/build/fuzz" || failed+=(fuzz)
      fi
      ;;
    consumer)
      finish_e2e
      echo "==> [consumer] install and build a user's project against it"
      reuse=()
      ((normal_passed)) && reuse=(ORVIK_STATIC_BUILD="$root/build/test-normal")
      env "${reuse[@]}" JOBS="$jobs" bash tests/consumer/run.sh "$root/build/consumer" ||
        failed+=(consumer)
      ;;
    docs)
      echo "==> [docs] API reference: no warnings for the public headers, no broken link"
      bash scripts/docs.sh --check || failed+=(docs)
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
  echo "==> [$stage] $((SECONDS - stage_start)) s"
done
finish_e2e

if ((${#failed[@]} > 0)); then
  echo "FAILED stages: ${failed[*]} ($SECONDS s)"
  exit 1
fi
echo "All stages passed: ${stages[*]} ($SECONDS s)"
