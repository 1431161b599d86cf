#!/usr/bin/env bash
# Run by tools/env.sh inside the environment: installs the checkout into a virtual
# environment of $PYTHON (seeing its NumPy and friends), then runs the tests, the demo or
# any command with that environment first on PATH (python, qor-srm and the module).
# `test` runs the tests twice: on the normal build, then on a build with AddressSanitizer
# and UndefinedBehaviorSanitizer; it fails when either run fails.
set -euo pipefail
# QOR_SRM_BUILD lets several checkouts' worth of work share one tree without sharing builds.
build=${QOR_SRM_BUILD:-build}
tag=$("$PYTHON" -c 'import sys; print(sys.implementation.cache_tag)')

# install DIR [PIP ARGS...]: builds the checkout in DIR and installs it into DIR's venv.
install() {
    local dir=$1 venv=$1/venv-$tag
    [[ -x $venv/bin/python ]] || { echo "env: creating $venv" >&2; "$PYTHON" -m venv --system-site-packages "$venv"; }
    "$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps --disable-pip-version-check \
        --config-settings=build-dir="$dir/{wheel_tag}" "${@:2}" . >&2
}

# napari's viewer needs an X display: the tests get a virtual one where xvfb-run exists.
if [[ $1 == test && -z ${DISPLAY:-} ]] && command -v xvfb-run >/dev/null; then
    exec xvfb-run -a bash "$0" "$@"
fi

echo "env: building qor_srm" >&2
install "$build"
case "$1" in
    test)
        status=0
        "$build/venv-$tag/bin/python" -m pytest "${@:2}" || status=$?
        echo "env: building qor_srm with AddressSanitizer and UndefinedBehaviorSanitizer" >&2
        # RelWithDebInfo keeps the symbols that a Release build strips, for readable reports.
        install "$build/sanitize" --config-settings=cmake.define.QOR_SRM_SANITIZE=ON \
            --config-settings=cmake.build-type=RelWithDebInfo
        # ASan writes its reports to files, where neither pytest's capture nor a child
        # process can hide them; UBSan cannot, so pytest captures only Python's streams.
        # CPython is not built with ASan, so its runtime comes first, and libstdc++ before
        # the module so that ASan finds the __cxa_throw it wraps.  CPython frees little at
        # exit by design, so leaks are left to tests/test_leaks.py.  Allocations too large
        # to satisfy return null, as without ASan, and end in MemoryError.
        reports=$(realpath -m "$build/sanitize/reports")
        rm -rf "$reports" && mkdir -p "$reports"
        echo "env: running the tests under AddressSanitizer and UndefinedBehaviorSanitizer" >&2
        LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
            ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:allow_addr2line=1:log_path=$reports/asan \
            UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:allow_addr2line=1 \
            QOR_SRM_SANITIZED=1 \
            "$build/sanitize/venv-$tag/bin/python" -m pytest --capture=sys -m "not slow" "${@:2}" || status=$?
        # A refused allocation leaves a warning in the reports; only errors fail the run.
        if grep -qsE "ERROR: |CHECK failed" "$reports"/*; then
            echo "env: AddressSanitizer reports:" >&2
            cat "$reports"/* >&2
            status=1
        fi
        exit "$status" ;;
    demo) exec "$build/venv-$tag/bin/python" examples/demo.py "${@:2}" ;;
    # The gallery runs every examples/plot_*.py; a failing one, like any warning, fails the build.
    docs) MPLBACKEND=Agg exec "$build/venv-$tag/bin/python" -m sphinx -W --keep-going -b html docs docs/_build/html "${@:2}" ;;
    run) PATH=$(realpath "$build/venv-$tag/bin"):$PATH exec "${@:2}" ;;
esac
