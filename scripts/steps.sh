# Timed steps for the test scripts (sourced). `step NAME [NEEDED...] -- COMMAND...` runs
# COMMAND on its own and prints its time; a failed step fails the run at the end but
# does not stop the steps after it, except those that name it as NEEDED (they are
# skipped). `steps_summary` prints every step's outcome and time and returns 1 when
# any step did not pass.
step_names=()
declare -A step_outcome=()
declare -A step_seconds=()

step() {
  local name=$1 needed=()
  shift
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    needed+=("$1")
    shift
  done
  shift
  step_names+=("$name")
  step_seconds[$name]=0
  local need
  for need in "${needed[@]}"; do
    if [ "${step_outcome[$need]:-}" != passed ]; then
      step_outcome[$name]="skipped ($need did not pass)"
      echo "=== $name: skipped, $need did not pass"
      return 0
    fi
  done
  echo "=== $name"
  local started=$SECONDS rc
  set +e
  (
    set -e
    "$@"
  )
  rc=$?
  set -e
  step_seconds[$name]=$((SECONDS - started))
  if [ "$rc" -eq 0 ]; then
    step_outcome[$name]=passed
  else
    step_outcome[$name]="FAILED (status $rc)"
  fi
  echo "=== $name: ${step_outcome[$name]} in ${step_seconds[$name]} s"
}

steps_summary() {
  local name failed=0 total=0
  echo "=== summary"
  for name in "${step_names[@]}"; do
    printf '  %-16s %6s s  %s\n' "$name" "${step_seconds[$name]}" "${step_outcome[$name]}"
    total=$((total + step_seconds[$name]))
    [ "${step_outcome[$name]}" = passed ] || failed=1
  done
  printf '  %-16s %6s s\n' total "$total"
  return "$failed"
}
