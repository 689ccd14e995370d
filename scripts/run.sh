#!/usr/bin/env bash
# Runs the program; without a display (a bare machine), under a virtual one.
set -euo pipefail
program=$1
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then exec "$program"; fi
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec "$(dirname "$0")/with-display.sh" "$program"
