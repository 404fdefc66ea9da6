# Sourced by the test scripts: what this host can do, probed once each.
#
#   host_has FEATURE          # true when the host has it and CTL_WITHOUT spares it
#   host_fallback SUITE PART REASON
#                             # says that a suite took another way or skipped a part
#
# CTL_WITHOUT="ia32 ptrace" (or "all") treats those features as missing even
# where present, so a capable machine also runs the fallbacks. Each fallback
# is printed and appended to the file CTL_SKIP_LOG names, when it is set.
#
# Features: ia32 (32-bit x86 programs run natively), ptrace (a process may
# trace another: LeakSanitizer stops the program's threads with it), userns
# (a user namespace of our own: the package's chroots, scripts/package.sh).
# The end-to-end suites probe the features they need themselves
# (tests/e2e/support.py) and honour the same variable.

host_forced_without() {
  local name
  for name in ${CTL_WITHOUT:-}; do
    [ "$name" = all ] || [ "$name" = "$1" ] && return 0
  done
  return 1
}

# A static i686 program that is content only when the kernel runs it itself:
# under qemu-user (a binfmt_misc entry can start one by itself) it sees the
# emulated machine instead of x86_64.
host_probe_ia32() {
  [ "$(uname -m)" = x86_64 ] || return 1
  local compiler=i686-linux-gnu-g++ dir status=1
  command -v "$compiler" >/dev/null || return 1
  dir=$(mktemp -d)
  if "$compiler" -static -O -x c++ -o "$dir/probe" - 2>/dev/null <<'EOF'
#include <sys/utsname.h>
#include <cstring>
int main() {
  utsname name;
  return uname(&name) == 0 && std::strcmp(name.machine, "x86_64") == 0 ? 0 : 1;
}
EOF
  then
    "$dir/probe" 2>/dev/null && status=0
  fi
  rm -rf "$dir"
  return "$status"
}

# Attaching to a child of our own, as a tracer started by the program does.
host_probe_ptrace() {
  /usr/bin/python3 - <<'EOF'
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
child = os.fork()
if child == 0:
    signal.pause()
    os._exit(0)
PTRACE_ATTACH, PTRACE_DETACH = 16, 17
attached = libc.ptrace(PTRACE_ATTACH, child, None, None) == 0
if attached:
    os.waitpid(child, 0)
    libc.ptrace(PTRACE_DETACH, child, None, None)
os.kill(child, signal.SIGKILL)
os.waitpid(child, 0)
sys.exit(0 if attached else 1)
EOF
}

# A user namespace in which we are root, as sbuild, mmdebstrap and
# autopkgtest make theirs.
host_probe_userns() {
  unshare --user --map-root-user true 2>/dev/null
}

declare -A host_features_known=()
host_has() {
  local feature=$1
  host_forced_without "$feature" && return 1
  if [ -z "${host_features_known[$feature]:-}" ]; then
    if "host_probe_$feature"; then
      host_features_known[$feature]=yes
    else
      host_features_known[$feature]=no
    fi
  fi
  [ "${host_features_known[$feature]}" = yes ]
}

# Why a feature is missing, for the fallback's line.
host_missing_reason() {
  if host_forced_without "$1"; then
    echo "$1 treated as missing (CTL_WITHOUT)"
  else
    echo "this host lacks $1"
  fi
}

host_fallback() {
  local line="$1: $2: $3"
  echo "fallback: $line" >&2
  [ -z "${CTL_SKIP_LOG:-}" ] || echo "$line" >>"$CTL_SKIP_LOG"
}
