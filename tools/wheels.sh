#!/usr/bin/env bash
# Run by tools/env.sh inside the environment: builds the sdist, then a cp314 and a cp315
# wheel from that sdist alone, repairs both to a manylinux tag, and checks what came out.
#
#   tools/wheels.sh [OUT]         build into OUT (default dist/), then check it
#   tools/wheels.sh check [OUT]   check the sdist and the wheels already in OUT
#
# The check lists the sdist and each wheel, fails when the sdist holds anything beyond the
# sources and metadata a build reads, and installs each wheel with pip --no-index into a
# fresh virtual environment of its Python (seeing the system's NumPy and scikit-image)
# whose PATH holds no compiler, where it segments the camera picture.  It prints one line
#   wheel NAME: no compiler on PATH, REGIONS regions, labels sha256 DIGEST
# per wheel, and exits non-zero when anything fails.
set -euo pipefail

pythons=("${PYTHON:-python3}" python3.15)
# What an sdist may hold at its top; the build itself shows that nothing is missing.
sdist_top="PKG-INFO pyproject.toml CMakeLists.txt README.md qor_srm.pyi py.typed engine module python"
# qor_srm.segment(data.camera(), Q=32), as the README shows it.
camera_regions=1074

fail() { echo "wheels: $*" >&2; exit 1; }

build() {
    local out=$1 work
    work=$(mktemp -d)
    rm -rf "$out" && mkdir -p "$out"
    # No build isolation: there is no package index here, and the system has the build's
    # requirements (scikit-build-core, pybind11, CMake) for both Pythons.
    echo "wheels: building the sdist" >&2
    "${pythons[0]}" -m build --no-isolation --sdist --outdir "$out" . >&2
    local sdist=("$out"/*.tar.gz)
    tar -xzf "${sdist[0]}" -C "$work"
    local source=("$work"/*/)
    for python in "${pythons[@]}"; do
        echo "wheels: building the wheel for $python from the sdist" >&2
        "$python" -m build --no-isolation --wheel --outdir "$work/raw" "${source[0]}" >&2
    done
    echo "wheels: repairing the wheels" >&2
    for wheel in "$work"/raw/*.whl; do
        auditwheel repair --wheel-dir "$out" "$wheel" >&2
    done
    rm -rf "$work"
}

PROBE='
import hashlib, pathlib, sys
import numpy as np
import qor_srm
from skimage import data

where = pathlib.Path(qor_srm.__file__).resolve()
if not where.is_relative_to(pathlib.Path(sys.prefix).resolve()):
    sys.exit(f"qor_srm came from {where}, not from the wheel")
labels = qor_srm.segment(data.camera(), Q=32)
print(labels.max(), hashlib.sha256(np.ascontiguousarray(labels).tobytes()).hexdigest())
'

check_sdist() {
    local sdist=$1 name top
    name=$(basename "$sdist" .tar.gz)
    echo "sdist $(basename "$sdist"):"
    tar -tzf "$sdist" | sed 's/^/  /'
    while read -r top; do
        [[ " $sdist_top " == *" $top "* ]] || fail "the sdist holds $top, which no build reads"
    done < <(tar -tzf "$sdist" | sed -n "s|^$name/\([^/][^/]*\).*|\1|p" | sort -u)
    if tar -tzf "$sdist" | grep -E '__pycache__|\.pyc$|\.so$' >&2; then
        fail "the sdist holds compiled files"
    fi
}

check_wheel() {
    local wheel=$1 python venv found
    echo "wheel $(basename "$wheel") holds:"
    "${pythons[0]}" -m zipfile -l "$wheel" | sed 's/^/  /'
    [[ $(basename "$wheel") == *manylinux* ]] || fail "$(basename "$wheel") has no manylinux tag"
    local tag=${wheel##*/}; tag=${tag#*-*-}; tag=${tag%%-*}
    case $tag in
        cp314) python=${pythons[0]} ;;
        cp315) python=python3.15 ;;
        *) fail "$(basename "$wheel") is for $tag, which is not checked here" ;;
    esac
    venv=$(mktemp -d)/venv
    "$python" -m venv --system-site-packages "$venv"
    # Everything below runs with the venv's bin as the whole PATH: pip can only install
    # what the wheel holds, and nothing can compile.
    found=$(env -i HOME="$HOME" LANG=C.UTF-8 PATH="$venv/bin" /bin/sh -c '
        set -e
        for compiler in cc c++ gcc g++ clang; do
            if command -v "$compiler"; then exit 3; fi
        done
        cd "${0%/*}"
        pip install --quiet --no-index --disable-pip-version-check "$1" >&2
        python -c "$2"' "$venv/probe" "$wheel" "$PROBE") || fail "$(basename "$wheel"): the check failed ($found)"
    rm -rf "$(dirname "$venv")"
    read -r regions digest <<<"$found"
    [[ $regions == "$camera_regions" ]] || fail "$(basename "$wheel") made $regions regions of the camera, not $camera_regions"
    echo "wheel $(basename "$wheel"): no compiler on PATH, $regions regions, labels sha256 $digest"
}

check() {
    local out=$1
    shopt -s nullglob
    local sdists=("$out"/*.tar.gz) wheels=("$out"/*.whl)
    [[ ${#sdists[@]} == 1 ]] || fail "$out holds ${#sdists[@]} sdists, not 1"
    check_sdist "${sdists[0]}"
    [[ ${#wheels[@]} == "${#pythons[@]}" ]] || fail "$out holds ${#wheels[@]} wheels, not ${#pythons[@]}"
    for wheel in "${wheels[@]}"; do check_wheel "$(realpath "$wheel")"; done
}

case "${1:-}" in
    check) check "${2:-dist}" ;;
    *) build "${1:-dist}" && check "${1:-dist}" ;;
esac
