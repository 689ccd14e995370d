#!/usr/bin/env bash
# Runs a command under its own Xvfb display and stops the display afterwards. Xvfb picks a
# free display number itself (-displayfd), so parallel runs never share one. -noreset: an X
# server resets when its last client leaves and turns away whoever connects meanwhile, which
# is the moment one test's programs end and the next test's start.
set -uo pipefail
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fifo_dir/display" >/dev/null 2>&1 &
xvfb=$!
display=""
if read -r -t 20 display <"$fifo_dir/display" && [[ -n $display ]]; then
  for _ in $(seq 1 200); do
    [[ -S /tmp/.X11-unix/X$display ]] && break
    sleep 0.05
  done
fi
if [[ -z $display || ! -S /tmp/.X11-unix/X$display ]]; then
  echo "with-display: Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display"
"$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $rc
