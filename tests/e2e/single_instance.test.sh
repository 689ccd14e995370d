#!/usr/bin/env bash
# A second start hands its arguments and working folder to the running copy and ends with 0,
# touching nothing; a copy killed with SIGKILL leaves no guard behind; a start beside a copy
# that neither answers nor ends gives up with 1.
# Usage: single_instance.test.sh path/to/mirl_desktop_probe (under a display).
set -uo pipefail

probe=$(realpath "$1")
work=$(mktemp -d)
work=$(cd "$work" && pwd -P)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.err; do
    [[ -s $log ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

mkdir -p "$work/home" "$work/run" "$work/elsewhere" "$work/home2"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME MIRL_SERVER

# Waits until the file holds the line, while the process lives; bounded.
wait_for_line() {
  local file=$1 line=$2 pid=$3 tenths=$4
  for ((i = 0; i < tenths; i++)); do
    grep -qxF -- "$line" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_first() {
  local name=$1
  "$probe" >"$work/$name.out" 2>"$work/$name.err" &
  first=$!
  pids+=("$first")
  wait_for_line "$work/$name.err" "[mirl-test] event loop running" "$first" 600 ||
    fail "$name never reached its event loop"
}

# Starts a second copy from another folder with a profile of its own and checks that it hands
# over (the wait is only a bound against a hang; the benchmark measures the time), leaves that profile untouched and reaches the running copy's handler.
second_start() {
  local name=$1 first_log=$2
  local args=("--one" "two \"quoted\" words" "ünï")
  (
    cd "$work/elsewhere" &&
      HOME="$work/home2" exec "$probe" "${args[@]}" >"$work/$name.out" 2>"$work/$name.err"
  ) &
  local second=$!
  pids+=("$second")
  local finished=0
  for ((i = 0; i < 150; i++)); do
    kill -0 "$second" 2>/dev/null || { finished=1; break; }
    sleep 0.1
  done
  ((finished)) || fail "$name still runs after 15 s"
  wait "$second"
  local rc=$?
  ((rc == 0)) || fail "$name ended with $rc"

  kill -0 "$first" 2>/dev/null || fail "the running copy ended after $name"
  [[ -z $(find "$work/home2" -mindepth 1 -print -quit) ]] ||
    fail "$name wrote into its profile: $(find "$work/home2" -mindepth 1)"

  local expected
  expected="[mirl-test] second instance args=$(printf '%s\n' "$probe" "${args[@]}" | jq -R . | jq -sc .) cwd=$work/elsewhere"
  wait_for_line "$first_log" "$expected" "$first" 100 ||
    fail "the running copy did not report $name; expected: $expected"
}

start_first first
second_start second "$work/first.err"
grep -q "event loop running" "$work/second.err" && fail "the second start ran an event loop"

# A copy killed outright leaves its socket file; the next start must not be stopped by it.
kill -9 "$first"
wait "$first" 2>/dev/null
start_first restarted
restarted_pid=$first
second_start again "$work/restarted.err"

# A running copy that neither answers nor ends (stopped here): the new start gives up after its
# bounded wait, says why, and does not claim to have handed over.
kill -STOP "$restarted_pid"
"$probe" >"$work/stuck.out" 2>"$work/stuck.err" &
stuck=$!
pids+=("$stuck")
for ((i = 0; i < 400; i++)); do
  kill -0 "$stuck" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$stuck" 2>/dev/null && fail "the start beside a stopped copy still runs after 40 s"
wait "$stuck"
rc=$?
kill -CONT "$restarted_pid"
((rc == 1)) || fail "the start beside a stopped copy ended with $rc"
grep -qxF "[mirl] single instance: Mirl is running but did not answer: the running copy did not answer" \
  "$work/stuck.err" || fail "the start beside a stopped copy did not say why it ended"
grep -q "event loop running" "$work/stuck.err" && fail "the start beside a stopped copy ran an event loop"

echo "single instance: ok"
