#!/usr/bin/env bash
# The plug-in template of docs/guides/writing-a-plugin.md, run as written: the SDK of this build
# is installed into $HOME/ostrel of a home of its own, the template's files are written into a
# folder of their own, and the guide's commands run there (build, `ostrel check`, grab).
#
# Usage: readme_plugin_template_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-readme-template.XXXXXX")
trap 'rm -rf "$work"' EXIT

export HOME="$work/home"
for component in runtime dev tools; do
    cmake --install "$build_dir" --prefix "$HOME/ostrel" --component "$component" >/dev/null
done
export PATH="$HOME/ostrel/bin:$PATH"
unset OSTREL_PLUGIN_PATH OSTREL_LOG_LEVEL

mkdir "$work/mycam"
"$source_dir/tests/support/readme-example" "$source_dir/docs/guides/writing-a-plugin.md" plugin-template "$work/mycam"
cd "$work/mycam"
if ! bash -eu run.sh >"$work/run.log" 2>&1; then
    cat "$work/run.log"
    echo "readme_plugin_template_test: the guide's commands failed (output above)" >&2
    exit 1
fi
grep -q "^summary: .* 0 failed" "$work/run.log" || {
    cat "$work/run.log"
    echo "readme_plugin_template_test: ostrel check printed no summary without failures" >&2
    exit 1
}
ls out/mycam-0-* >/dev/null
