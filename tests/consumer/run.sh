#!/usr/bin/env bash
# Builds Orvik, installs it into a private prefix and builds a small user
# project against the installed copy, once through find_package and once
# through pkg-config, for a static and for a shared build; runs each result.
# The install goes through `cmake --install --prefix` into a folder other than
# the configured prefix, so the packages must find their files from where
# they are, and name no path of the build machine (nor of its compiler).
# Also checks that every installed header compiles on its own, that wrong
# field types stop the build with their message, that a shared library
# exports only Orvik's symbols, and that Orvik added as a subproject leaves
# its tests, examples and install rules out.
# Usage: tests/consumer/run.sh [work-folder]   (default: build/consumer)
# JOBS sets the build parallelism (default: the number of cores).
# ORVIK_STATIC_BUILD names an existing static Release build of Orvik, configured
# with -DCMAKE_INSTALL_PREFIX=/nonexistent/orvik-configured-prefix (as
# scripts/test.sh configures its normal build): the static check then installs
# that build instead of building the library again.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-$root/build/consumer}
jobs=${JOBS:-$(nproc)}
cxx=${CXX:-c++}
mkdir -p "$work"
work=$(cd "$work" && pwd)

step() { echo "==> [consumer] $*"; }
die() {
  echo "consumer: $*" >&2
  exit 1
}
quiet() {  # runs a command, showing its output only when it fails
  local log=$work/last.log
  "$@" >"$log" 2>&1 || { cat "$log"; die "failed: $*"; }
}

check_exports() {
  local lib=$1 bad
  # Every exported definition must be Orvik's own (see cmake/orvik.map).
  bad=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3- |
    grep -Ev '^((typeinfo( name)?|vtable|VTT|guard variable) for |(non-)?virtual thunk to )?orvik::' |
    grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$' || true)
  [[ -z $bad ]] || die "$lib exports symbols that are not Orvik's:"$'\n'"$(head -20 <<<"$bad")"
}

check_relocated() {
  local prefix=$1 decoy=$2 build=$3 hits
  step "installed packages name no configured prefix, build folder or compiler path"
  hits=$(grep -rlE "$decoy|$build|/usr/lib/gcc" "$prefix/lib"*/cmake "$prefix/lib"*/pkgconfig \
    2>/dev/null || true)
  [[ -z $hits ]] || die "absolute paths in:"$'\n'"$hits"
}

check_soname() {
  local lib=$1 soname
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname =~ ^$(basename "$lib")\.[0-9]+$ ]] || die "$lib: SONAME '$soname' has no version"
}

check_headers() {
  local prefix=$1 h
  step "every installed header compiles on its own"
  while IFS= read -r h; do
    printf '#include <%s>\n' "${h#"$prefix/include/"}" |
      "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" -x c++ - ||
      die "installed header $h does not compile on its own"
  done < <(find "$prefix/include/orvik" -name '*.h' | sort)
}

check_compile_errors() {
  local prefix=$1 src want log
  step "wrong field types stop the build with their message"
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" \
    "$here/accepted_fields.cpp" || die "accepted_fields.cpp does not compile"
  for src in "$here"/compile_errors/*.cpp; do
    want=$(sed -n 's|^// expect: ||p' "$src")
    log=$work/compile_error.log
    if "$cxx" -std=c++20 -fsyntax-only -I"$prefix/include" "$src" >"$log" 2>&1; then
      die "$(basename "$src") compiled but must not"
    fi
    grep -qF "$want" "$log" || { cat "$log"; die "$(basename "$src"): no \"$want\" in the errors"; }
  done
}

variant() {
  local kind=$1 shared=OFF static_flag=--static
  [[ $kind == shared ]] && shared=ON && static_flag=
  local build=$work/$kind/orvik prefix=$work/$kind/prefix
  rm -rf "$prefix"
  # Configured for a prefix that never exists; installed with --prefix.
  local decoy=/nonexistent/orvik-configured-prefix
  if [[ $kind == static && -n ${ORVIK_STATIC_BUILD:-} ]]; then
    build=$(cd "$ORVIK_STATIC_BUILD" && pwd)
    grep -q "^CMAKE_INSTALL_PREFIX:PATH=$decoy\$" "$build/CMakeCache.txt" &&
      grep -q "^BUILD_SHARED_LIBS:BOOL=OFF\$" "$build/CMakeCache.txt" ||
      die "$build is not a static build configured for the prefix $decoy"
    step "$kind: install the build in $build with --prefix $prefix"
  else
    step "$kind: configure, build and install Orvik with --prefix $prefix"
    quiet cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
      -DORVIK_BUILD_TESTS=OFF -DORVIK_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$decoy"
    quiet cmake --build "$build" -j "$jobs"
  fi
  quiet cmake --install "$build" --prefix "$prefix"
  check_relocated "$prefix" "$decoy" "$build"
  local libdir
  libdir=$(dirname "$(find "$prefix" -name 'orvik.pc' -path '*/pkgconfig/*' | head -1)")/..
  libdir=$(cd "$libdir" && pwd)

  if [[ $kind == shared ]]; then
    step "shared: only Orvik's symbols are exported"
    check_exports "$libdir/liborvik.so"
    check_exports "$libdir/liborvik_test.so"
    check_soname "$libdir/liborvik.so"
    check_soname "$libdir/liborvik_test.so"
  fi

  step "$kind: find_package build of the consumer"
  quiet cmake -S "$here" -B "$work/$kind/cmake" -DCMAKE_PREFIX_PATH="$prefix"
  quiet cmake --build "$work/$kind/cmake" -j "$jobs"
  "$work/$kind/cmake/consumer"

  step "$kind: pkg-config build of the consumer"
  local flags
  # shellcheck disable=SC2086
  flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config $static_flag --cflags --libs orvik-test)
  # shellcheck disable=SC2086
  "$cxx" -o "$work/$kind/consumer-pc" "$here/main.cpp" $flags
  LD_LIBRARY_PATH="$libdir" "$work/$kind/consumer-pc"

  [[ $kind == static ]] && check_headers "$prefix" && check_compile_errors "$prefix"
  return 0
}

# VARIANTS picks the builds to check (default: "static shared").
for kind in ${VARIANTS:-static shared}; do variant "$kind"; done

step "subproject: Orvik added with add_subdirectory keeps its extras off"
quiet cmake -S "$here" -B "$work/subproject" -DORVIK_SOURCE_DIR="$root"

echo "consumer: all checks passed"
