#!/usr/bin/env bash
# Run by tools/env.sh inside the environment: installs the checkout into a virtual
# environment of $PYTHON (seeing its NumPy and friends), then runs the tests or the demo.
set -euo pipefail
# QOR_SRM_BUILD lets several checkouts' worth of work share one tree without sharing builds.
build=${QOR_SRM_BUILD:-build}
venv=$build/venv-$("$PYTHON" -c 'import sys; print(sys.implementation.cache_tag)')
[[ -x $venv/bin/python ]] || { echo "env: creating $venv" >&2; "$PYTHON" -m venv --system-site-packages "$venv"; }
echo "env: building qor_srm" >&2
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps --disable-pip-version-check \
    --config-settings=build-dir="$build/{wheel_tag}" . >&2
case "$1" in
    test) exec "$venv/bin/python" -m pytest "${@:2}" ;;
    demo) exec "$venv/bin/python" examples/demo.py "${@:2}" ;;
esac
