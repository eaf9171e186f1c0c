# Timed steps for the test command. Source it, then:
#   step NAME COMMAND...         runs a step in the foreground, its output as it comes;
#   step_start [--nice N] NAME COMMAND...
#                                starts a step beside the others, its output kept
#                                aside, at a lower priority when --nice is given;
#   step_wait NAME               waits for a started step and prints its output whole.
# Every step prints its time when it ends, and a failure names its step.
# step_summary prints every step's time and the total. A step's command runs
# in a process of its own, so that "set -e" holds inside shell functions too.

steps_now() { date +%s; }

steps_dir=$(mktemp -d /tmp/logcollector-steps.XXXXXX)
steps_begin=$(steps_now)
steps_table=()
declare -A steps_pid steps_begin_of

steps_record() {
  local name=$1 status=$2 begin=$3
  local seconds=$(($(steps_now) - begin))
  local outcome=passed
  ((status == 0)) || outcome="FAILED (status $status)"
  steps_table+=("$(printf '%-34s %5d s  %s' "$name" "$seconds" "$outcome")")
  echo "== $name: $outcome in ${seconds} s"
}

step() {
  local name=$1 begin status=0
  shift
  begin=$(steps_now)
  echo "== $name"
  "$@" &
  wait $! || status=$?
  steps_record "$name" "$status" "$begin"
  return "$status"
}

step_start() {
  local niceness=0
  if [[ $1 == --nice ]]; then
    niceness=$2
    shift 2
  fi
  local name=$1
  shift
  steps_begin_of[$name]=$(steps_now)
  echo "== $name: started beside the others"
  (
    renice -n "$niceness" -p "$BASHPID" >/dev/null
    "$@"
  ) >"$steps_dir/$name.log" 2>&1 &
  steps_pid[$name]=$!
}

step_wait() {
  local name=$1 status=0
  wait "${steps_pid[$name]}" || status=$?
  echo "== $name: its output"
  cat "$steps_dir/$name.log"
  steps_record "$name" "$status" "${steps_begin_of[$name]}"
  unset "steps_pid[$name]"
  return "$status"
}

# Waits for the steps still running after a failure elsewhere: each of
# them is bounded, and ending them halfway would leave behind what their
# tests started.
steps_wait_all() {
  local name
  for name in "${!steps_pid[@]}"; do step_wait "$name" || true; done
}

step_summary() {
  local line
  echo "== step times"
  for line in "${steps_table[@]}"; do echo "   $line"; done
  echo "   $(printf '%-34s %5d s' total $(($(steps_now) - steps_begin)))"
  rm -rf "$steps_dir"
}
