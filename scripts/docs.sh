#!/usr/bin/env bash
# Builds the API reference with Doxygen: the public headers (include/orvik/,
# without the detail folder) with README.md as the main page, into
# build/docs/html (open build/docs/html/index.html).
# The headers' `//` comments become Doxygen comments on the fly
# (scripts/doxygen_filter.py); the sources stay as they are.
# Usage: scripts/docs.sh [--check]
#   --check: fail on any Doxygen warning for a public header (an undocumented
#            public class or function among them) and on any broken link
#            inside the reference.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
check=0
[[ ${1:-} == --check ]] && check=1

if ! command -v doxygen >/dev/null; then
  echo "docs: doxygen is missing (bash scripts/setup.sh installs it)" >&2
  exit 1
fi

out=$root/build/docs
rm -rf "$out/html"
mkdir -p "$out"
version=$(sed -n 's/^project(orvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
log=$out/warnings.log

doxygen - >"$out/doxygen.log" 2>&1 <<EOF || { cat "$out/doxygen.log"; exit 1; }
PROJECT_NAME           = Orvik
PROJECT_NUMBER         = $version
PROJECT_BRIEF          = "Asynchronous structured logging for C++20"
OUTPUT_DIRECTORY       = $out
INPUT                  = README.md include/orvik
RECURSIVE              = YES
FILE_PATTERNS          = *.h *.md
EXCLUDE                = include/orvik/detail
EXCLUDE_SYMBOLS        = detail detail::* orvik::detail orvik::detail::* ORVIK_DETAIL_*
USE_MDFILE_AS_MAINPAGE = README.md
INPUT_FILTER           = "python3 $root/scripts/doxygen_filter.py"
FILTER_SOURCE_FILES    = NO
DISTRIBUTE_GROUP_DOC   = YES
JAVADOC_AUTOBRIEF      = YES
FULL_PATH_NAMES        = YES
STRIP_FROM_PATH        = $root
STRIP_FROM_INC_PATH    = $root/include
MARKDOWN_SUPPORT       = YES
AUTOLINK_SUPPORT       = YES
EXTRACT_ALL            = NO
EXTRACT_PRIVATE        = NO
EXTRACT_STATIC         = YES
HIDE_UNDOC_MEMBERS     = YES
HIDE_UNDOC_CLASSES     = YES
HIDE_FRIEND_COMPOUNDS  = YES
INTERNAL_DOCS          = NO
SOURCE_BROWSER         = NO
VERBATIM_HEADERS       = YES
ENABLE_PREPROCESSING   = YES
MACRO_EXPANSION        = YES
EXPAND_ONLY_PREDEF     = YES
PREDEFINED             = __OPTIMIZE__ ORVIK_DETAIL_FORCE_INLINE=
QUIET                  = YES
WARNINGS               = YES
WARN_IF_UNDOCUMENTED   = YES
WARN_IF_DOC_ERROR      = YES
WARN_NO_PARAMDOC       = NO
WARN_LOGFILE           = $log
GENERATE_HTML          = YES
HTML_OUTPUT            = html
GENERATE_TREEVIEW      = YES
SEARCHENGINE           = NO
GENERATE_LATEX         = NO
HAVE_DOT               = NO
CLASS_GRAPH            = NO
COLLABORATION_GRAPH    = NO
INCLUDE_GRAPH          = NO
INCLUDED_BY_GRAPH      = NO
EOF
echo "docs: API reference in $out/html/index.html"

((check)) || exit 0

# Warnings about the public headers fail the check; others (the README's
# own markup) are shown.
header_warnings=$(grep -E "^$root/include/orvik/" "$log" || true)
other_warnings=$(grep -vE "^$root/include/orvik/" "$log" || true)
if [[ -n $other_warnings ]]; then
  echo "docs: warnings outside the public headers:"
  sed "s|$root/||" <<<"$other_warnings"
fi
if [[ -n $header_warnings ]]; then
  echo "docs: $(wc -l <<<"$header_warnings") warnings for the public headers:"
  sed "s|$root/||" <<<"$header_warnings"
  exit 1
fi
python3 "$root/scripts/check_links.py" "$out/html"
