# shellcheck shell=bash
# The checks of the shell test lanes (system, fleet): each prints one line,
# "ok   WHAT" or "FAIL WHAT", and is counted; checks_summary prints the counts
# and fails when any check failed. Sourced, never run.

passed=0
failed=0

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}

# equals GOT EXPECTED: true when equal; otherwise both are shown.
equals() { [[ $1 == "$2" ]] || { printf '  expected: %q\n  got:      %q\n' "$2" "$1"; false; }; }

checks_summary() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
}
