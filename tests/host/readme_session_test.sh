#!/usr/bin/env bash
# The camera session example of docs/guides/host-application.md, built as written against this
# build's SDK installed into a temporary prefix, and run there: it loads the installed simcam by
# name and writes three images with a FileSink.
#
# Usage: readme_session_test.sh SOURCE_DIR BUILD_DIR [SANITIZERS]
# SANITIZERS: those the build was made with (address,undefined, say), for the example's build too.
set -euo pipefail
source_dir=$1
build_dir=$2
sanitize=${3:-}
sanitize_flags=()
if [ -n "$sanitize" ]; then
    sanitize_flags=("-DCMAKE_CXX_FLAGS=-fsanitize=$sanitize" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=$sanitize")
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-readme-session.XXXXXX")
trap 'rm -rf "$work"' EXIT

for component in runtime dev tools; do
    cmake --install "$build_dir" --prefix "$work/prefix" --component "$component" >/dev/null
done
unset OSTREL_PLUGIN_PATH OSTREL_LOG_LEVEL LD_LIBRARY_PATH

mkdir "$work/src"
"$source_dir/tests/support/readme-example" "$source_dir/docs/guides/host-application.md" host-session "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    ${sanitize_flags[@]+"${sanitize_flags[@]}"} >"$work/log" 2>&1 ||
    { cat "$work/log"; echo "readme_session_test: configuring the example failed" >&2; exit 1; }
cmake --build "$work/build" >>"$work/log" 2>&1 ||
    { cat "$work/log"; echo "readme_session_test: building the example failed" >&2; exit 1; }
cd "$work"
output=$("$work/build/mysession" 2>&1) ||
    { echo "$output"; echo "readme_session_test: the example failed" >&2; exit 1; }
grep -q "^wrote 3 images in 6 files$" <<<"$output" ||
    { echo "$output"; echo "readme_session_test: the example wrote something else" >&2; exit 1; }
[ "$(find frames -name 'sim-0-*.png' | wc -l)" -eq 3 ] ||
    { ls frames; echo "readme_session_test: not three PNG files in frames/" >&2; exit 1; }
