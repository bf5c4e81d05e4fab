#!/usr/bin/env bash
# Runs a command (default: the README's test command, bash scripts/test.sh)
# as a new user would: in a fresh minimal Debian 12 root, on a clean clone of
# what is committed, with a clean environment. Nothing the machine installed
# by hand reaches it; only what the machine needs to reach its package mirror
# and npm registry is copied in for the run (apt sources and keyrings,
# resolv.conf, npm's registry and CA file, local CA certificates).
#   bash .ci/fresh-root.sh [COMMAND ARGS...]
# Needs root (debootstrap, mount, chroot); goes through sudo otherwise.
# The pristine root is made once with debootstrap and kept as a tarball in
# CI_CACHE (default /var/tmp/smartcam-ci), named after the suite, the package
# set, the mirror and this script; every run unpacks a copy of its own there
# and removes it on every way out. A run killed outright leaves its copy,
# which the next run unmounts and removes first.
# Environment: JOBS is passed on when set; CI_MIRROR overrides the mirror
# taken from the machine's apt sources; CI_SIBLINGS lists plain folders
# beside the checkout copied to the same place beside the clone (default
# shared).
set -euo pipefail

SUITE=bookworm
VARIANT=minbase
# Nothing beyond the minimal base: what the project needs, its scripts install.
BASE_PACKAGES=()

SCRIPT="$(readlink -f "$0")"
CHECKOUT="$(cd "$(dirname "$SCRIPT")/.." && pwd)"
NAME="$(basename "$CHECKOUT")"
CACHE="${CI_CACHE:-/var/tmp/smartcam-ci}"
read -r -a SIBLINGS <<<"${CI_SIBLINGS-shared}"
INNER_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

say() { echo "fresh-root: $*" >&2; }
die() { say "$*"; exit 1; }

if [ $# -eq 0 ]; then set -- bash scripts/test.sh; fi

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || die "needs root (debootstrap, mount, chroot): run it as root"
  exec sudo --preserve-env=JOBS,CI_CACHE,CI_MIRROR,CI_SIBLINGS bash "$SCRIPT" "$@"
fi

# Every mount point at or below a folder, deepest first.
mounts_under() {
  awk -v dir="$1" '{ gsub(/\\040/, " ", $2) } $2 == dir || index($2, dir "/") == 1 { print $2 }' /proc/self/mounts |
    awk -F/ '{ print NF "\t" $0 }' | sort -rn | cut -f2-
}

# Unmounts everything below a folder; true when nothing is left mounted.
unmount_under() {
  local pass m
  for pass in 1 2 3; do
    mounts_under "$1" | while IFS= read -r m; do
      umount "$m" 2>/dev/null || { [ "$pass" -lt 3 ] || umount -l "$m" 2>/dev/null || true; }
    done
    [ -z "$(mounts_under "$1")" ] && return 0
  done
  [ -z "$(mounts_under "$1")" ]
}

# Removes a folder once nothing is mounted below it; never crosses into
# another file system, so a mount that survived cannot be emptied.
remove_tree() {
  [ -e "$1" ] || return 0
  if unmount_under "$1"; then
    rm -rf --one-file-system "$1" || say "could not remove all of $1"
  else
    say "left $1 in place: still mounted: $(mounts_under "$1" | tr '\n' ' ')"
  fi
}

# Ends whatever still works on a root (a test's child left behind, a
# debootstrap whose run was killed): processes whose root is that folder or
# whose arguments name it. The folder is this run's own, so are they.
stop_processes_in() {
  local root="$1" signal p pids args
  for signal in TERM KILL; do
    pids=()
    for p in /proc/[0-9]*; do
      [ "${p#/proc/}" = "$$" ] && continue
      args="$(tr '\0' ' ' 2>/dev/null <"$p/cmdline")" || continue
      if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] || [[ "$args" == *"$root"* ]]; then
        pids+=("${p#/proc/}")
      fi
    done
    [ ${#pids[@]} -eq 0 ] && return 0
    kill "-$signal" "${pids[@]}" 2>/dev/null || true
    sleep 1
  done
}

if [ "${1:-}" != "--in-private-mounts" ]; then
  command -v debootstrap >/dev/null 2>&1 || {
    say "installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  }
  mkdir -p "$CACHE"
  # The system's temporary folder is everyone's: the cache must be root's own.
  [ -d "$CACHE" ] && [ ! -L "$CACHE" ] && [ "$(stat -c %u "$CACHE")" = 0 ] ||
    die "$CACHE is not a folder of root's own"
  chmod 700 "$CACHE"
  # Under the cache lock: runs whose owner is gone (its lock is free) and
  # half-made roots are cleared, in this namespace, where a run without a
  # private namespace would have left its mounts; then this run's folder is
  # made, with a lock beside it that the run holds as long as it lasts (fd 8
  # stays open across exec) and removes only after the folder.
  exec 9>"$CACHE/cache.lock"
  flock 9
  for stale in "$CACHE"/run.* "$CACHE"/make.*; do
    case "$stale" in
      *.lock)
        [ -d "${stale%.lock}" ] || ! flock -n "$stale" true 2>/dev/null || rm -f "$stale"
        continue ;;
      */run.*) [ -d "$stale" ] || continue
        [ -e "$stale.lock" ] && ! flock -n "$stale.lock" true 2>/dev/null && continue ;;
      *) [ -d "$stale" ] || continue ;;
    esac
    say "clearing what an earlier run left: $stale"
    stop_processes_in "$stale/root"
    remove_tree "$stale"
    rm -f "$stale.lock"
  done
  RUN="$(mktemp -d "$CACHE/run.XXXXXX")"
  exec 8>"$RUN.lock"
  flock 8
  flock -u 9
  exec 9>&-
  # Mounts made from here on are private to this run and vanish with it, even
  # when it is killed outright.
  if unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private bash "$SCRIPT" --in-private-mounts "$RUN" "$@"
  fi
  set -- --in-private-mounts "$RUN" "$@"
fi
shift
RUN="$1"
shift
ROOT="$RUN/root"

# Long steps run in the background and are waited for, so a signal is
# handled at once rather than when the step ends. They keep standard input
# but not the locks: a process left behind must not keep this run's lock.
# run_child [--log FILE] COMMAND...
CHILD=""
run_child() {
  if [ "$1" = --log ]; then
    local log="$2"
    shift 2
    "$@" <&0 >"$log" 2>&1 8>&- 9>&- &
  else
    "$@" <&0 8>&- 9>&- &
  fi
  CHILD=$!
  local code=0
  wait "$CHILD" || code=$?
  CHILD=""
  return "$code"
}

MAKE_DIR=""
cleanup() {
  trap '' INT TERM
  set +e
  [ -n "$CHILD" ] && kill -TERM "$CHILD" 2>/dev/null
  [ -n "$MAKE_DIR" ] && stop_processes_in "$MAKE_DIR/root"
  stop_processes_in "$ROOT"
  [ -n "$CHILD" ] && wait "$CHILD" 2>/dev/null
  [ -n "$MAKE_DIR" ] && remove_tree "$MAKE_DIR"
  remove_tree "$RUN"
  [ -e "$RUN" ] || rm -f "$RUN.lock"
}
trap cleanup EXIT
trap 'say "interrupted; removing the root"; exit 130' INT
trap 'say "terminated; removing the root"; exit 143' TERM

# The machine's Debian mirror for the suite, and the keyring it is signed
# with: "URI KEYRING" (keyring may be empty), from deb822 and one-line files.
mirror_of_machine() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$SUITE" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" && uris != "") {
          split(uris, u, " "); print u[1], signed; found = 1; exit
        }
        types = suites = uris = signed = ""; enabled = "yes"
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($0); sub(/:.*/, "", key)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (key == "types") types = value
        else if (key == "suites") suites = value
        else if (key == "uris") uris = value
        else if (key == "signed-by") signed = value
        else if (key == "enabled") enabled = tolower(value)
      }
      END { if (!found) flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$SUITE" '
      $1 != "deb" { next }
      {
        signed = ""; i = 2
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        if ($(i + 1) == suite) { print $i, signed; exit }
      }' "$f"
  done
}

MIRROR="${CI_MIRROR:-}"
KEYRING=""
if [ -z "$MIRROR" ]; then
  read -r MIRROR KEYRING < <(mirror_of_machine | head -n 1) || true
  [ -n "$MIRROR" ] || die "no 'deb' source for $SUITE in the machine's apt sources; set CI_MIRROR"
fi
DEBOOTSTRAP_ARGS=(--variant="$VARIANT")
[ ${#BASE_PACKAGES[@]} -eq 0 ] || DEBOOTSTRAP_ARGS+=(--include="$(IFS=,; echo "${BASE_PACKAGES[*]}")")
# gpgv reads binary keyrings; an armoured one is left to debootstrap's default.
case "$KEYRING" in *.gpg) [ -f "$KEYRING" ] && DEBOOTSTRAP_ARGS+=(--keyring="$KEYRING") ;; esac

KEY="$(printf '%s\n' "$SUITE" "$VARIANT" "${BASE_PACKAGES[*]}" "$MIRROR" "$(sha256sum <"$SCRIPT")" | sha256sum | cut -c1-16)"
TARBALL="$CACHE/$SUITE-$VARIANT-$KEY.tar"

started=$(date +%s)
exec 9>"$CACHE/cache.lock"
flock 9
if [ ! -f "$TARBALL" ]; then
  say "making the $SUITE root from $MIRROR (once; later runs unpack it)"
  MAKE_DIR="$(mktemp -d "$CACHE/make.XXXXXX")"
  run_child --log "$MAKE_DIR/debootstrap.log" debootstrap "${DEBOOTSTRAP_ARGS[@]}" "$SUITE" "$MAKE_DIR/root" "$MIRROR" || {
    tail -n 20 "$MAKE_DIR/debootstrap.log" >&2
    die "debootstrap failed"
  }
  unmount_under "$MAKE_DIR/root" || die "debootstrap left mounts behind in $MAKE_DIR/root"
  # The pristine root keeps nothing of the machine that made it: no package
  # lists or downloads, no mirror, no name servers.
  rm -rf "$MAKE_DIR/root/var/lib/apt/lists/"* "$MAKE_DIR/root/var/cache/apt/"*.bin
  rm -f "$MAKE_DIR/root/var/cache/apt/archives/"*.deb "$MAKE_DIR/root/etc/apt/sources.list" \
    "$MAKE_DIR/root/etc/resolv.conf"
  tar --numeric-owner -C "$MAKE_DIR/root" -cf "$MAKE_DIR/root.tar" .
  for old in "$CACHE/$SUITE-$VARIANT-"*.tar; do [ -f "$old" ] && rm -f "$old"; done
  mv "$MAKE_DIR/root.tar" "$TARBALL"
  remove_tree "$MAKE_DIR"
  MAKE_DIR=""
  say "root made in $(( $(date +%s) - started )) s"
fi
mkdir "$ROOT"
tar --numeric-owner -C "$ROOT" -xf "$TARBALL"
flock -u 9
exec 9>&-
say "fresh root unpacked in $(( $(date +%s) - started )) s"

# The kernel's file systems; /dev is the machine's own, so its mount is kept
# private and is always gone before the folder is removed.
mount -t proc proc "$ROOT/proc"
mount -t sysfs sysfs "$ROOT/sys"
mount --bind /dev "$ROOT/dev"
mount --make-private "$ROOT/dev"
mount --bind /dev/pts "$ROOT/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$ROOT/dev/shm"

# What the machine needs to reach its mirror and registry, for this run only.
shopt -s nullglob
mkdir -p "$ROOT/etc/apt/sources.list.d" "$ROOT/etc/apt/trusted.gpg.d" "$ROOT/usr/local/share/ca-certificates"
sources=(/etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$ROOT/etc/apt/" && sources+=(/etc/apt/sources.list)
[ ${#sources[@]} -gt 0 ] || die "the machine has no apt sources to copy"
for f in "${sources[@]}"; do [ "$f" = /etc/apt/sources.list ] || cp "$f" "$ROOT/etc/apt/sources.list.d/"; done
for f in /etc/apt/trusted.gpg /etc/apt/trusted.gpg.d/* /etc/apt/keyrings; do
  [ -e "$f" ] && cp -a "$f" "$ROOT$(dirname "$f")/"
done
# Keyrings the sources name by path, wherever they are.
for k in $(grep -hoiE 'signed-by[:=][[:space:]]*/[^] ]+' "${sources[@]}" | sed -E 's/^[^/]*//'); do
  [ -f "$k" ] && [ ! -e "$ROOT$k" ] && { mkdir -p "$ROOT$(dirname "$k")"; cp "$k" "$ROOT$k"; }
done
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
for f in /usr/local/share/ca-certificates/*; do cp -a "$f" "$ROOT/usr/local/share/ca-certificates/"; done
if command -v npm >/dev/null 2>&1; then
  registry="$(npm config get registry 2>/dev/null || true)"
  cafile="$(npm config get cafile 2>/dev/null || true)"
  : >"$ROOT/root/.npmrc"
  [ -n "$registry" ] && [ "$registry" != undefined ] && echo "registry=$registry" >>"$ROOT/root/.npmrc"
  if [ -f "$cafile" ]; then
    mkdir -p "$ROOT/etc/ssl"
    cp -L "$cafile" "$ROOT/etc/ssl/npm-cafile.pem"
    echo "cafile=/etc/ssl/npm-cafile.pem" >>"$ROOT/root/.npmrc"
  fi
fi
shopt -u nullglob

# A clean clone of what is committed, and its plain sibling folders.
mkdir -p "$ROOT/src"
git clone --quiet --no-hardlinks "$CHECKOUT" "$ROOT/src/$NAME"
for s in "${SIBLINGS[@]}"; do
  [ -d "$CHECKOUT/../$s" ] && cp -a "$CHECKOUT/../$s" "$ROOT/src/$s"
done

say "running in the fresh root: $*"
INNER_ENV=(PATH="$INNER_PATH" HOME=/root LANG=C.UTF-8)
[ -n "${JOBS:-}" ] && INNER_ENV+=(JOBS="$JOBS")
command_started=$(date +%s)
code=0
run_child chroot "$ROOT" /usr/bin/env -i -C "/src/$NAME" "${INNER_ENV[@]}" "$@" || code=$?
say "'$*' ended with $code after $(( $(date +%s) - command_started )) s ($(( $(date +%s) - started )) s in all)"
exit "$code"
