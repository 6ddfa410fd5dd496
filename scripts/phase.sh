# Sourced by the scripts: `phase NAME command...` runs the command and prints how long it took, in wall time
# and in CPU time (user+sys of everything it waited for, which a loaded machine does not inflate), so every
# run shows where its time went. A failing command fails the script (set -e) after its time is printed.
children_cpu() {  # children_cpu FILE: writes the CPU seconds of this shell's finished children so far
  times >"$1"  # in this shell: in a command substitution `times` would report the subshell's children
  awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%.0f", t }' \
    "$1" >"$1.cpu"
  mv "$1.cpu" "$1"
}
phase() {
  local name=$1 start cpu status=0 file=${TMPDIR:-/tmp}/phase.$$
  shift
  start=$(date +%s)
  children_cpu "$file.start"
  "$@" || status=$?
  children_cpu "$file.end"
  cpu=$(( $(cat "$file.end") - $(cat "$file.start") ))
  rm -f "$file.start" "$file.end"
  printf 'phase %-22s %5d s  cpu %6d s%s\n' "$name" "$(( $(date +%s) - start ))" "$cpu" \
    "$([ $status -eq 0 ] || echo "  (failed: $status)")"
  return $status
}
