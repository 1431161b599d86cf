#!/usr/bin/env bash
# The build and test environment of qor_srm: CPython 3.14, NumPy, pybind11 3, pytest,
# hypothesis, scikit-image, SciPy, mypy, g++ and cmake; for the command and the Dask volume
# module, tifffile, imageio, nibabel, Dask (with distributed), zarr, dask-image and tqdm; for
# the napari plugin, napari, npe2, magicgui, pytest-qt and a virtual X display; perf for profiling.
#
#   tools/env.sh test          build the module, then run the whole test suite
#   tools/env.sh demo          build the module, then run the demo
#   tools/env.sh docs          build the module, then the documentation site into docs/_build/html,
#                              with warnings as errors
#   tools/env.sh run CMD...    build the module, then run any command in the environment, from
#                              the checkout, with python, qor-srm and the module first on PATH
#   tools/env.sh wheels [OUT]  build the sdist and the cp314 and cp315 manylinux wheels into OUT
#                              (default dist/), then install and try each without a compiler
#
# With PYTHON naming a CPython 3.14 that imports numpy, that interpreter is used as it is.
# Otherwise a Debian sid root is made once in a cache outside the checkout
# (QOR_SRM_CACHE, default ~/.cache/qor_srm) and every command runs in it by chroot,
# with the checkout mounted at its own path, in a private mount namespace.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${QOR_SRM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qor_srm}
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
          python3-sphinx-copybutton python3-sphinx-argparse chromium linux-perf)

step() { printf 'env: %s\n' "$*" >&2; }

# The Debian archive this host already uses; no mirror is written into the repository.
host_mirror() {
    grep -hsE '^(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
        | grep -v security \
        | sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' \
        | awk '{print $1}' | grep -m1 -E '/debian/?$'
}

in_root() {
    unshare -m -- bash -c '
        set -e
        root=$1 src=$2; shift 2
        mkdir -p "$root$src"
        mount --bind "$src" "$root$src"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        cd "$src"
        exec chroot "$root" env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
            TERM="${TERM:-dumb}" CI="${CI:-}" QOR_SRM_BUILD="${QOR_SRM_BUILD:-}" bash -c "cd \"\$0\" && exec \"\$@\"" "$src" "$@"
    ' in_root "$root" "$here" "$@"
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
    in_root env PYTHON=python3 "$@"
}

case "${1:-}" in
    test|demo|docs) in_env bash tools/build-and-run.sh "$@" ;;
    run) in_env bash tools/build-and-run.sh "$@" ;;
    wheels) in_env bash tools/wheels.sh "${@:2}" ;;
    *) sed -n '2,16p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
esac
