#!/usr/bin/env bash
# The build and test environment of qor_srm: CPython 3.14 and 3.15, NumPy, pybind11 3, pytest,
# hypothesis, scikit-image, SciPy, mypy, g++, clang with libc++ and cmake; for the command and the Dask volume
# module, tifffile, imageio, nibabel, Dask (with distributed), zarr, dask-image and tqdm; for
# the napari plugin, napari, npe2, magicgui, pytest-qt and a virtual X display; for Earth
# observation, rasterio, GDAL, geopandas, pyogrio, shapely, xarray, rioxarray and pyarrow;
# perf for profiling.
#
#   tools/env.sh test          build the module, then run the whole test suite (four passes;
#                              see tools/build-and-run.sh)
#   tools/env.sh demo          build the module, then run the demo
#   tools/env.sh docs          build the module, then the documentation site into docs/_build/html,
#                              with warnings as errors
#   tools/env.sh run CMD...    build the module, then run any command in the environment, in
#                              the caller's directory, with python, qor-srm and the module first
#                              on PATH; that directory and the directories the arguments name
#                              are mounted at their own paths (see mount_refusal for which cannot be)
#   tools/env.sh wheels [OUT]  build the sdist and the cp314 and cp315 manylinux wheels into OUT
#                              (default dist/), then install and try each without a compiler
#
# The module is rebuilt only when its sources changed (tools/build-and-run.sh keeps a stamp).
# With PYTHON naming a CPython 3.14 that imports numpy, that interpreter is used as it is.
# Otherwise a Debian sid root is made once in a cache outside the checkout
# (QOR_SRM_CACHE, default ~/.cache/qor_srm) and every command runs in it by chroot,
# with the checkout mounted at its own path, in a private mount namespace.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=$(realpath -m -- "${QOR_SRM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qor_srm}")
root=$cache/sid
packages=(python3 python3-dev python3-venv python3-pip python3-numpy pybind11-dev python3-pybind11
          python3-pytest python3-hypothesis python3-skimage python3-scikit-build-core
          python3-matplotlib python3-opencv g++ cmake ninja-build
          python3-tifffile python3-imageio python3-nibabel python3-dask python3-distributed python3-tqdm
          python3-scipy python3-zarr python3-dask-image python3-mypy
          python3-napari python3-npe2 python3-magicgui python3-pytestqt
          xvfb xauth libgl1-mesa-dri libegl1 libgl1 libglx-mesa0
          python3-pytest-xdist python3.15 python3.15-dev python3.15-venv
          python3-build python3-auditwheel patchelf clang libc++-dev libc++abi-dev
          python3-sphinx python3-pydata-sphinx-theme python3-numpydoc python3-sphinx-gallery
          python3-sphinx-copybutton python3-sphinx-argparse chromium linux-perf
          python3-rasterio python3-geopandas python3-pyogrio python3-rioxarray python3-xarray
          python3-shapely gdal-bin python3-pyarrow proj-data)

step() { printf 'env: %s\n' "$*" >&2; }

# The Debian archive this host already uses; no mirror is written into the repository.
host_mirror() {
    grep -hsE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
        | grep -v security \
        | sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' \
        | awk '{print $1}' | grep -m1 -E '/debian/?$'
}

# Why this machine's directory $1 cannot be mounted at its own path in the root, or nothing
# when it can: a mount there must hide nothing of the root (no file below it, only empty
# directories, the mount points of earlier runs), must not be reached through a link of the
# root (which would send mkdir out of the root), and must not show the root inside itself.
mount_refusal() {
    local path=$1 real prefix= part
    real=$(realpath -m -- "$path")
    for candidate in "$path" "$real"; do
        case "$candidate/" in "$cache"/*) echo "it is inside the environment's cache $cache"; return ;; esac
        case "$cache/" in "$candidate"/*) echo "it holds the environment's cache $cache"; return ;; esac
    done
    case "$path/" in /proc/*|/dev/*|/sys/*|/run/*) echo "the environment has its own $path"; return ;; esac
    local parts
    IFS=/ read -ra parts <<<"${path#/}"
    for part in "${parts[@]}"; do
        prefix+=/$part
        [[ -L $root$prefix ]] && { echo "the environment's $prefix is a link of its own"; return; }
        [[ -e $root$prefix ]] || return 0
        [[ -d $root$prefix ]] || { echo "the environment has its own file $prefix"; return; }
    done
    if [[ -n $(find "$root$path" -mindepth 1 ! -type d -print -quit 2>/dev/null) ]]; then
        echo "the environment has its own ${path}"
    fi
}

# Adds to the array `mounts` the directories `run` mounts for the command line "$@" run in
# $PWD: the caller's directory, and for every argument that is an absolute path or starts
# with .. (alone or after --option=), the directory it names or, for a file or a path yet
# to be made, the directory holding it.  A directory the root has of its own is left to the
# root, with a note; the caller's directory cannot be, and fails with status 2.
mounts_for_run() {
    local arg path dir why
    why=$(mount_refusal "$PWD")
    if [[ -n $why ]]; then
        echo "env: cannot run in $PWD: $why; run from a directory outside the environment's own" >&2
        return 2
    fi
    mounts+=("$PWD")
    for arg in "$@"; do
        [[ $arg == -*=* ]] && arg=${arg#*=}
        case "$arg" in
            /*) path=$(realpath -ms -- "$arg") ;;
            ..|../*) path=$(realpath -ms -- "$PWD/$arg") ;;
            *) continue ;;
        esac
        if [[ -d $path ]]; then dir=$path; else dir=$(dirname -- "$path"); fi
        [[ -d $dir && $dir != "$here" && $dir != "$here"/* ]] || continue
        why=$(mount_refusal "$dir")
        if [[ -n $why ]]; then
            echo "env: $arg: the command sees the environment's $dir, not this machine's: $why" >&2
            continue
        fi
        mounts+=("$dir")
    done
}

# Runs its arguments in the root, in the checkout, with the checkout and the directories
# in the array `mounts` bound at their own paths; a parent comes before its children, and a
# directory inside another is already there.
mounts=()
in_root() {
    local dir kept=() why
    why=$(mount_refusal "$here")
    [[ -z $why ]] || { echo "env: cannot mount the checkout $here in the root: $why" >&2; exit 2; }
    while IFS= read -r -d '' dir; do
        [[ ${#kept[@]} -gt 0 && ( $dir == "${kept[-1]}" || $dir == "${kept[-1]}"/* ) ]] || kept+=("$dir")
    done < <(printf '%s\0' "$here" "${mounts[@]}" | sort -z)
    unshare -m -- bash -c '
        set -e
        root=$1 src=$2 count=$3; shift 3
        for dir in "${@:1:count}"; do
            mkdir -p "$root$dir"
            mount --bind "$dir" "$root$dir"
        done
        shift "$count"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        cd "$src"
        exec chroot "$root" env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
            TERM="${TERM:-dumb}" CI="${CI:-}" QOR_SRM_BUILD="${QOR_SRM_BUILD:-}" QOR_SRM_CWD="${QOR_SRM_CWD:-}" \
            QOR_SRM_JOBS="${QOR_SRM_JOBS:-}" QOR_SRM_PASSES="${QOR_SRM_PASSES:-}" bash -c "cd \"\$0\" && exec \"\$@\"" "$src" "$@"
    ' in_root "$root" "$here" "${#kept[@]}" "${kept[@]}" "$@"
}

# The root is used only when its marker names exactly the current package list: a root
# without the marker is half-built (an interrupted debootstrap or apt) and is made anew.
root_ready() { [[ "$(cat "$root/.qor_srm-ready" 2>/dev/null || true)" == "$(printf '%s\n' "${packages[@]}" | sort)" ]]; }

ensure_root() {
    local want have
    want=$(printf '%s\n' "${packages[@]}" | sort)
    have=$(cat "$root/.qor_srm-ready" 2>/dev/null || true)
    [[ "$have" == "$want" ]] && return
    if ! command -v debootstrap >/dev/null; then
        step "installing debootstrap on the host"
        apt-get update -qq >/dev/null && apt-get install -y -qq debootstrap >/dev/null
    fi
    if [[ -z "$have" ]]; then
        step "creating a Debian sid root in $root (first run, a few minutes)"
        rm -rf "$root"
        local mirror=${QOR_SRM_MIRROR:-$(host_mirror)}
        debootstrap --variant=minbase sid "$root" "$mirror" >"$cache/debootstrap.log" 2>&1 \
            || { tail -n 20 "$cache/debootstrap.log" >&2; exit 1; }
        echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99no-valid-until"
    else
        step "the package list changed: bringing $root up to date"
    fi
    rm -f "$root/.qor_srm-ready"
    step "installing ${#packages[@]} packages in the root"
    in_root sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"' \
        apt "${packages[@]}" >"$cache/apt.log" 2>&1 || { tail -n 20 "$cache/apt.log" >&2; exit 1; }
    printf '%s\n' "$want" >"$root/.qor_srm-ready"
    step "root ready"
}

# Runs its arguments inside the environment, with PYTHON naming the interpreter there.
in_env() {
    if [[ -n "${PYTHON:-}" ]] && "$PYTHON" -c 'import sys, numpy; sys.exit(sys.version_info[:2] != (3, 14))' 2>/dev/null; then
        "$@"
        return
    fi
    [[ -n "${PYTHON:-}" ]] && step "PYTHON=$PYTHON is not a CPython 3.14 with numpy; using the Debian sid root"
    mkdir -p "$cache"
    exec 9>"$cache/lock"
    # Commands share the root; only making or changing it takes it alone, so that a long
    # command never keeps another from starting.
    flock -s 9
    if ! root_ready; then
        flock 9
        ensure_root
        flock -s 9
    fi
    if [[ -n ${run_mounts:-} ]]; then mounts_for_run "${run_args[@]}" || exit; fi
    in_root env PYTHON=python3 "$@"
}

# Sourced (by the tests), the script only defines its functions.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

case "${1:-}" in
    test|demo|docs) in_env bash "$here/tools/build-and-run.sh" "$@" ;;
    run)
        export QOR_SRM_CWD=$PWD
        run_mounts=1 run_args=("${@:2}")
        in_env bash "$here/tools/build-and-run.sh" "$@" ;;
    wheels) in_env bash "$here/tools/wheels.sh" "${@:2}" ;;
    *) sed -n '2,19p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
esac
