#!/usr/bin/env bash
# expect.sh pass|reject FILE [PATTERN]: runs the Windows check on FILE and
# expects it to pass, or to fail with PATTERN (extended regex) in its
# output. A setup error of the check (exit 2) never counts as a rejection.
set -uo pipefail
mode="$1" file="$2" pattern="${3:-}"
out="$(LC_ALL=C bash "$(dirname "$0")/../../scripts/windows-check.sh" "$file" 2>&1)"
rc=$?
printf '%s\n' "$out"
case "$mode:$rc" in
  pass:0) exit 0 ;;
  reject:1)
    if printf '%s\n' "$out" | grep -Eq -- "$pattern"; then exit 0; fi
    echo "expect: rejected, but not for /$pattern/" >&2
    exit 1 ;;
  *)
    echo "expect: wanted $mode, the check exited with $rc" >&2
    exit 1 ;;
esac
