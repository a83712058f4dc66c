#!/usr/bin/env bash
# Builds the Debian packages liborvik0 and liborvik-dev from a copy of this
# tree (dpkg-buildpackage -us -uc -b), checks them with lintian (no error
# allowed), installs both, builds the consumer project (tests/consumer)
# against /usr through find_package and through pkg-config (shared and
# static), runs each, and removes the packages again.
# Installs the packaging tools it needs first (root, or sudo).
# Usage: scripts/deb-check.sh [work-folder]   (default: build/deb)
# The .deb files stay in the work folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${1:-$root/build/deb}
jobs=${JOBS:-$(nproc)}
step() { echo "==> [deb] $*"; }
die() {
  echo "deb-check: $*" >&2
  exit 1
}
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

tools=(debhelper dpkg-dev lintian build-essential fakeroot)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  step "installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
fi
bash "$root/scripts/setup.sh"  # the build dependencies

for p in liborvik0 liborvik-dev; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    die "$p is installed already; remove it first (this check installs and removes its own)"
  fi
done

version=$(sed -n '1s/^orvik (\([^)]*\)).*/\1/p' "$root/debian/changelog")
project_version=$(sed -n 's/^project(orvik VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ $version == "$project_version" ]] ||
  die "debian/changelog names $version, CMakeLists.txt $project_version: add a changelog entry"
src=$work/orvik-$version
rm -rf "$work"
mkdir -p "$src"
step "copy of the tree (tracked and new files, no build output) in $src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' |
  tar --null -T - -cf -) | tar -xf - -C "$src"

step "dpkg-buildpackage -us -uc -b"
log=$work/build.log
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$log" 2>&1 ||
  { tail -n 60 "$log"; die "dpkg-buildpackage failed (whole log: $log)"; }
changes=$(ls "$work"/orvik_"$version"_*.changes)
ls "$work"/*.deb

step "lintian (errors fail the check)"
lintian --fail-on error --info "$changes" || die "lintian reports errors"

cleanup() {
  step "removing the packages"
  "${sudo_cmd[@]}" dpkg -r liborvik-dev liborvik0 >/dev/null 2>&1 || true
}
trap cleanup EXIT
step "installing liborvik0 and liborvik-dev"
"${sudo_cmd[@]}" dpkg -i "$work"/liborvik0_*.deb "$work"/liborvik-dev_*.deb >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; die "dpkg -i failed"; }

here=$root/tests/consumer
step "consumer through find_package (the shared libraries in /usr)"
cmake -S "$here" -B "$work/consumer-cmake" >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer-cmake" -j "$jobs" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; die "the consumer does not build against the package"; }
grep -q "^orvik_DIR:PATH=/usr/lib/" "$work/consumer-cmake/CMakeCache.txt" ||
  die "find_package did not take the package's CMake files"
"$work/consumer-cmake/consumer"

step "consumer through pkg-config (shared)"
# shellcheck disable=SC2046
c++ -o "$work/consumer-pc-shared" "$here/main.cpp" $(pkg-config --cflags --libs orvik-test)
"$work/consumer-pc-shared"
# With both kinds installed the linker takes the shared library for -lorvik;
# -l:liborvik.a names the static one.
step "consumer through pkg-config (static: --static, with -l:liborvik.a)"
static_libs=$(pkg-config --static --libs orvik-test |
  sed -E 's/-lorvik_test( |$)/-l:liborvik_test.a\1/; s/-lorvik( |$)/-l:liborvik.a\1/')
# shellcheck disable=SC2046,SC2086
c++ -o "$work/consumer-pc-static" "$here/main.cpp" $(pkg-config --cflags orvik-test) $static_libs
"$work/consumer-pc-static"
ldd "$work/consumer-pc-shared" | grep -qE "liborvik.so.0 => /(usr/)?lib/" ||
  die "the shared consumer does not load /usr's liborvik.so.0"
ldd "$work/consumer-pc-static" | grep -q liborvik && die "the static consumer loads liborvik"
echo "deb-check: packages built, lintian clean of errors, the consumer built and ran"
