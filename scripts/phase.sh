# Sourced by the scripts: `phase NAME command...` runs the command and prints how long it took, so every run
# shows where its time went. A failing command fails the script (set -e) after its time is printed.
phase() {
  local name=$1 start status=0
  shift
  start=$(date +%s)
  "$@" || status=$?
  printf 'phase %-22s %5d s%s\n' "$name" "$(( $(date +%s) - start ))" "$([ $status -eq 0 ] || echo "  (failed: $status)")"
  return $status
}
