# Sourced by the test scripts: what this host can do, and the skip line, both
# from scripts/host_features.py, which the end-to-end suites import too.
#
#   host_has FEATURE          # true when the host has it and CTL_WITHOUT spares it
#   host_missing_reason FEATURE
#                             # why it is missing, for the skip line
#   host_fallback SUITE PART REASON
#                             # says that a suite took another way or skipped a part
#   host_forced_without FEATURE
#                             # true when CTL_WITHOUT names it (or says "all")
#
# Features: ia32, ptrace, userns (see scripts/host_features.py).

declare -A host_features_known=()
host_has() {
  if [ -z "${host_features_known[$1]:-}" ]; then
    if "$python" scripts/host_features.py has "$1" >/dev/null; then
      host_features_known[$1]=yes
    else
      host_features_known[$1]=no
    fi
  fi
  [ "${host_features_known[$1]}" = yes ]
}

host_missing_reason() {
  "$python" scripts/host_features.py missing "$1"
}

host_forced_without() {
  "$python" scripts/host_features.py forced "$1"
}

host_fallback() {
  CTL_SUITE=$1 "$python" scripts/host_features.py skip "$2" "$3"
}
