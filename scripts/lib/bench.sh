# shellcheck shell=bash
# Shell helpers of the benchmarks (sourced by scripts/bench-install and
# scripts/bench-network): clocks, units, and measuring a command.
#
#   measure NAME COMMAND...   runs COMMAND; wall time (ns) in WALL[NAME], user +
#                             system CPU time of it and its children (ns) in
#                             CPU[NAME], peak resident set (KB) in RSS[NAME];
#                             returns the command's status. Needs $scratch.
#   measure_bare NAME OUT COMMAND...
#                             the same without a measuring process around COMMAND
#                             (bash's own clock and CPU count; no peak memory), its
#                             output into the file OUT: for runs of tens of
#                             milliseconds, where the start of /usr/bin/time and env
#                             (about 3 ms) would show. Variables for COMMAND go before
#                             the call (NAME=value measure_bare ...).
#   sum ARRAY-NAME KEYS...    the sum of those entries of an associative array
#   row LABEL NAME [NOTE]     one printed line: wall and CPU seconds of NAME
#   verdict A B               "met" when A <= B, else "MISSED"
#
# The machine may be shared: CPU time shows what the work costs when other
# processes take the processors.

declare -A WALL CPU RSS

# Bash's own clock, in nanoseconds: a `date` process per reading would add
# its start-up (a few milliseconds) to every figure, which matters for the
# runs measured in tens of milliseconds.
now() {
  local stamp=${EPOCHREALTIME/[.,]/}
  echo "${stamp}000"
}
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
say() { printf '%s\n' "$*" >&2; }

measure() {
  local name=$1 start rc=0
  shift
  start=$(now)
  /usr/bin/time -f '%U %S %M' -o "$scratch/$name.time" "$@" || rc=$?
  WALL[$name]=$(( $(now) - start ))
  CPU[$name]=$(awk 'END { printf "%.0f", ($1 + $2) * 1e9 }' "$scratch/$name.time")
  RSS[$name]=$(awk 'END { print $3 }' "$scratch/$name.time")
  return $rc
}

measure_bare() {
  local name=$1 out=$2 rc=0 wall user system TIMEFORMAT="%3R %3U %3S"
  shift 2
  { time "$@" >"$out" 2>&1 || rc=$?; } 2>"$scratch/$name.time"
  read -r wall user system <"$scratch/$name.time"
  WALL[$name]=$(awk -v s="$wall" 'BEGIN { printf "%.0f", s * 1e9 }')
  CPU[$name]=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.0f", (u + s) * 1e9 }')
  return $rc
}

sum() {
  local -n values=$1
  local total=0 key
  shift
  for key in "$@"; do total=$((total + values[$key])); done
  echo "$total"
}

verdict() { if awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; then echo met; else echo MISSED; fi; }

row() {
  printf '  %-46s %8s s %8s s  %s\n' "$1" "$(seconds "${WALL[$2]}")" "$(seconds "${CPU[$2]}")" "${3:-}"
}
