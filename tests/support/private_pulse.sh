#!/usr/bin/env bash
# A private PulseAudio server for tests, all of it inside one folder.
#
#   private_pulse.sh start DIR [RATE [FORMAT]]
#                                       starts it; prints the client's environment as KEY=VALUE
#                                       lines
#   private_pulse.sh stop DIR           stops it and its readers
#
# Sinks: "speakers" (float32le, 2 channels, 48 kHz), the default sink, and "mic_in" (FORMAT,
# s16le unless given, 1 channel, RATE Hz, 44.1 kHz unless given) whose monitor is remapped into
# the ordinary source "microphone", the default source, at the same format and rate. Play into "speakers" for what the computer
# plays, into "mic_in" for what the microphone hears. A low-latency reader runs on each source:
# without one, null sinks deliver their data in 2 s lumps. DIR/cli takes the server's own
# commands, one a line, for what pactl lacks (kill-source-output N).
set -euo pipefail

LIMIT_SECONDS=10

usage() {
  echo "usage: $0 start DIR [RATE [FORMAT]] | stop DIR" >&2
  exit 2
}

if [ $# -ne 2 ] && ! { [ $# -le 4 ] && [ "$1" = start ]; }; then usage; fi
command=$1
dir=$(realpath -m "$2")
mic_rate=${3:-44100}
mic_format=${4:-s16le}
case $mic_rate in '' | *[!0-9]*) usage ;; esac
case $mic_format in '' | *[!0-9a-z-]*) usage ;; esac

client_env() {
  # The cookie lives in the folder too: a client must not write one into the user's home.
  PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie" "$@"
}

# Waits up to LIMIT_SECONDS for a command to succeed.
wait_until() {
  local deadline=$((SECONDS + LIMIT_SECONDS))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    sleep 0.05
  done
}

# Starts a command detached from the caller's terminal and pipes; records its pid.
start_detached() {
  local pid_file=$1 out=$2
  shift 2
  setsid "$@" </dev/null >"$out" 2>>"$dir/pulse.log" &
  echo $! >>"$pid_file"
}

stop_pids() {
  local pid_file=$1
  [ -f "$pid_file" ] || return 0
  local pid
  for pid in $(cat "$pid_file"); do kill -TERM "$pid" 2>/dev/null || true; done
  local deadline=$((SECONDS + 5))
  for pid in $(cat "$pid_file"); do
    while kill -0 "$pid" 2>/dev/null; do
      if [ $SECONDS -ge $deadline ]; then
        kill -KILL "$pid" 2>/dev/null || true
        break
      fi
      sleep 0.05
    done
  done
  rm -f "$pid_file"
}

file_grew() { [ -s "$1" ]; }

start() {
  mkdir -p "$dir"
  mkdir -p -m 700 "$dir/runtime" "$dir/state" "$dir/home"
  cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-cli-protocol-unix socket=$dir/cli
load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=mic_in format=$mic_format rate=$mic_rate channels=1 sink_properties=device.description=MicrophoneInput
load-module module-remap-source source_name=microphone master=mic_in.monitor format=$mic_format rate=$mic_rate channels=1 source_properties=device.description=Microphone
set-default-sink speakers
set-default-source microphone
EOF
  : >"$dir/pulse.log"
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime" \
    PULSE_STATE_PATH="$dir/state" XDG_CONFIG_HOME="$dir/home/.config" \
    start_detached "$dir/server.pid" "$dir/pulse.out" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    -F "$dir/server.pa"
  if ! wait_until client_env pactl info; then
    echo "the private PulseAudio server didn't start; its log:" >&2
    cat "$dir/pulse.log" >&2
    stop_pids "$dir/server.pid"
    exit 1
  fi
  local source
  for source in speakers.monitor microphone; do
    client_env start_detached "$dir/readers.pid" "$dir/reader-$source.raw" \
      pacat -r --latency-msec=20 --format=u8 --channels=1 --rate=8000 -d "$source"
  done
  for source in speakers.monitor microphone; do
    if ! wait_until file_grew "$dir/reader-$source.raw"; then
      echo "no data from $source of the private PulseAudio server" >&2
      stop_pids "$dir/readers.pid"
      stop_pids "$dir/server.pid"
      exit 1
    fi
  done
  echo "PULSE_SERVER=unix:$dir/native"
  echo "PULSE_COOKIE=$dir/cookie"
}

case $command in
  start) start ;;
  stop)
    stop_pids "$dir/readers.pid"
    stop_pids "$dir/server.pid"
    ;;
  *) usage ;;
esac
