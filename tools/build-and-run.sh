#!/usr/bin/env bash
# Run by tools/env.sh inside the environment: installs the checkout into a virtual
# environment of $PYTHON (seeing its NumPy and friends), then runs the tests, the demo or
# any command with that environment first on PATH (python, qor-srm and the module).
# `test` runs four passes, each with pytest-xdist where it is installed, and fails when any
# of them fails: the whole suite on the normal build; the fast part (-m "not slow") on a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, on CPython 3.15, and on a
# build by Clang with libc++.  QOR_SRM_PASSES picks some of them (main sanitize py315 clang),
# QOR_SRM_JOBS sets the number of processes (default: one per core).
set -euo pipefail
# QOR_SRM_BUILD lets several checkouts' worth of work share one tree without sharing builds.
build=${QOR_SRM_BUILD:-build}
jobs=${QOR_SRM_JOBS:-$(nproc)}
# pyproj (under geopandas) looks for PROJ's data beside sys.prefix, which in a venv is the
# venv's own, and warns at import without it; GDAL's copy is the system's.
if [[ -z ${PROJ_DATA:-} && -f /usr/share/proj/proj.db ]]; then export PROJ_DATA=/usr/share/proj; fi

cache_tag() { "$1" -c 'import sys; print(sys.implementation.cache_tag)'; }

# What a build is made from: the interpreter, the compilers, pybind11, pip's arguments and
# every file the module and its front-ends are installed from.  Tests, docs and benchmarks
# are not among them, so changing those never rebuilds.
sources_stamp() {
    local python=$1
    {
        "$python" -VV
        "$python" -c 'import pybind11; print("pybind11", pybind11.__version__)'
        for compiler in c++ clang++; do
            command -v "$compiler" >/dev/null && "$compiler" --version | head -n 1
        done
        printf '%s\n' "${@:2}"
        find engine module python CMakeLists.txt pyproject.toml qor_srm.pyi py.typed \
            -name __pycache__ -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d ' ' -f 1
}

# install DIR PYTHON [PIP ARGS...]: builds the checkout in DIR and installs it into DIR's
# venv of PYTHON, unless the stamp of the last install there says it was made from the same.
# (Called where a failure does not stop the script, so every step checks its own.)
install() {
    local dir=$1 python=$2 venv stamp
    venv=$dir/venv-$(cache_tag "$python") || return
    if [[ ! -x $venv/bin/python ]]; then
        echo "env: creating $venv" >&2
        "$python" -m venv --system-site-packages "$venv" || return
    fi
    stamp=$(sources_stamp "$venv/bin/python" "${@:3}") || return
    [[ $(cat "$venv/qor_srm-stamp" 2>/dev/null) == "$stamp" ]] && return
    rm -f "$venv/qor_srm-stamp"
    echo "env: building qor_srm in $dir for $python" >&2
    "$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps --disable-pip-version-check \
        --config-settings=build-dir="$dir/{wheel_tag}" "${@:3}" . >&2 || return
    echo "$stamp" >"$venv/qor_srm-stamp"
}

SANITIZE_ARGS=(--config-settings=cmake.define.QOR_SRM_SANITIZE=ON --config-settings=cmake.build-type=RelWithDebInfo)
# libc++ needs the flag when compiling and when linking; the module is a CMake MODULE library.
# Strict ISO C++20 (not CMake's default gnu++20), as the compilers of other systems take it.
CLANG_ARGS=(--config-settings=cmake.define.CMAKE_CXX_COMPILER=clang++
            --config-settings=cmake.define.CMAKE_CXX_FLAGS=-stdlib=libc++
            --config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=-stdlib=libc++
            --config-settings=cmake.define.CMAKE_CXX_EXTENSIONS=OFF)

# Sets `settings` to the pass's build: its directory, interpreter and pip arguments.
pass_build() {
    case "$1" in
        main) settings=("$build" "$PYTHON") ;;
        sanitize) settings=("$build/sanitize" "$PYTHON" "${SANITIZE_ARGS[@]}") ;;
        py315) settings=("$build" python3.15) ;;
        clang) settings=("$build/clang" "$PYTHON" "${CLANG_ARGS[@]}") ;;
    esac
}

# A pass whose interpreter or compiler this machine lacks is left out, with a note; the
# Debian sid root of tools/env.sh has all of them.
pass_missing() {
    case "$1" in
        py315) command -v python3.15 >/dev/null || echo "python3.15" ;;
        clang) { command -v clang++ >/dev/null && echo 'int main(){}' | clang++ -stdlib=libc++ -x c++ - -o /dev/null 2>/dev/null; } \
                   || echo "clang++ with libc++" ;;
        sanitize) [[ -e $(g++ -print-file-name=libasan.so) ]] || echo "g++'s AddressSanitizer" ;;
    esac
}

# build_passes PASS...: builds them side by side (each build is one long compile, and
# they do not share a core), at most $jobs at a time; a failed build shows its log.
build_passes() {
    local name log status=0 running=0
    mkdir -p "$build"
    echo "env: building qor_srm where its sources changed, for the passes $*" >&2
    for name in "$@"; do
        pass_build "$name"
        log=$build/$name-build.log
        ( install "${settings[@]}" >"$log" 2>&1 || { echo "env: the $name build failed:" >&2; cat "$log" >&2; exit 1; } ) &
        running=$((running + 1))
        if (( running >= jobs )); then wait -n || status=1; running=$((running - 1)); fi
    done
    while (( running > 0 )); do wait -n || status=1; running=$((running - 1)); done
    return "$status"
}

# run_pass NAME [PYTEST ARGS...]: the pass's tests, in its build's venv.
run_pass() {
    local name=$1 dir python spread=()
    pass_build "$name"
    dir=${settings[0]}
    python=$dir/venv-$(cache_tag "${settings[1]}")/bin/python
    # Tests that share something costly or single (a Dask cluster, napari's display) name an
    # xdist_group and run in one process; the rest spread over every process.
    "$python" -c 'import xdist' 2>/dev/null && spread=(-n "$jobs" --dist loadgroup)
    echo "env: the $name pass" >&2
    case "$name" in
        main) "$python" -m pytest "${spread[@]}" "${@:2}" ;;
        py315) "$python" -m pytest "${spread[@]}" -m "not slow" "${@:2}" ;;
        # The engine's own test programs are built by the same compiler and library.
        clang) CXX=clang++ CXXFLAGS=-stdlib=libc++ "$python" -m pytest "${spread[@]}" -m "not slow" "${@:2}" ;;
        sanitize)
            # ASan writes its reports to files, where neither pytest's capture nor a child
            # process can hide them; UBSan cannot, so pytest captures only Python's streams.
            # CPython is not built with ASan, so its runtime comes first, and libstdc++ before
            # the module so that ASan finds the __cxa_throw it wraps.  CPython frees little at
            # exit by design, so leaks are left to tests/test_leaks.py.  Allocations too large
            # to satisfy return null, as without ASan, and end in MemoryError.  The exactness
            # tests run on one and three threads only: every shared-out path is taken with
            # three, and each further count costs many times its plain time under ASan.
            local reports status=0
            reports=$(realpath -m "$dir/reports")
            rm -rf "$reports" && mkdir -p "$reports"
            LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
                ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:allow_addr2line=1:log_path=$reports/asan \
                UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:allow_addr2line=1 \
                QOR_SRM_SANITIZED=1 \
                "$python" -m pytest "${spread[@]}" --capture=sys -m "not slow" --thread-counts 1,3 "${@:2}" || status=$?
            # A refused allocation leaves a warning in the reports; only errors fail the run.
            if grep -qsE "ERROR: |CHECK failed" "$reports"/*; then
                echo "env: AddressSanitizer reports:" >&2
                cat "$reports"/* >&2
                status=1
            fi
            return "$status" ;;
    esac
}

# Sourced (by the tests), the script only defines its functions.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0
cd "$(dirname "$0")/.."

# napari's viewer needs an X display: the tests get a virtual one where xvfb-run exists.
if [[ $1 == test && -z ${DISPLAY:-} ]] && command -v xvfb-run >/dev/null; then
    exec xvfb-run -a bash "$0" "$@"
fi

if [[ $1 != test ]]; then
    install "$build" "$PYTHON"
    venv=$build/venv-$(cache_tag "$PYTHON")
fi
case "$1" in
    test)
        passes=() status=0
        for name in ${QOR_SRM_PASSES:-main sanitize py315 clang}; do
            missing=$(pass_missing "$name")
            if [[ -n $missing ]]; then echo "env: no $missing here: the $name pass is left out" >&2; else passes+=("$name"); fi
        done
        build_passes "${passes[@]}" || exit 1
        for name in "${passes[@]}"; do
            start=$SECONDS
            run_pass "$name" "${@:2}" || { status=1; echo "env: the $name pass failed" >&2; }
            echo "env: the $name pass took $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s" >&2
        done
        exit "$status" ;;
    demo) exec "$venv/bin/python" examples/demo.py "${@:2}" ;;
    # The gallery runs every examples/plot_*.py; a failing one, like any warning, fails the build.
    docs) MPLBACKEND=Agg exec "$venv/bin/python" -m sphinx -W --keep-going -b html docs docs/_build/html "${@:2}" ;;
    run) PATH=$(realpath "$venv/bin"):$PATH; cd "${QOR_SRM_CWD:-.}"; exec "${@:2}" ;;
esac
