#!/usr/bin/env bash
# Tests the amd64 Debian packages:
#   1. lintian on each package: no error (warnings are listed);
#   2. the SDK's development package builds a program (find_package and
#      pkg-config) from the unpacked packages alone;
#   3. on a clean Debian 12 root (mmdebstrap, from the mirror apt uses here),
#      apt installs the five packages with their dependencies; the service,
#      started as its unit starts it (its user, its options file, its key
#      file), answers one zorvikDemo turn and one turn of the Python
#      example over the installed convsdk; SIGTERM ends it with status 0;
#      reinstalling keeps the key; purging removes key, certificate, records.
#
#   scripts/test-packages.sh              builds the packages first
#   scripts/test-packages.sh --no-build   uses build-packages/debs as they are
#
# Time: about 2 minutes with the root cached in build-packages/cache (kept a
# day), 2 to 3 minutes more when it is made. Every step has a time limit
# (lintian 10 min, mmdebstrap 10 min, the root's part 10 min).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

build=1
case "${1:-}" in
  --no-build) build=0 ;;
  "") ;;
  *) echo "test-packages.sh: unknown argument $1" >&2; exit 2 ;;
esac

start=$SECONDS
step() { echo "== [$((SECONDS - start)) s] $*"; }

step "install what building and testing packages needs"
./scripts/install-deps.sh demo packaging roots

debs="$root_dir/build-packages/debs"
if [ "$build" -eq 1 ]; then
  step "build the amd64 packages"
  timeout 1800 scripts/make-packages.sh --arch amd64 --out "$debs"
fi
# shellcheck source=/dev/null
. build-packages/amd64/build/packaging/package.env
version=$ZORVIK_DEB_VERSION
pkgs=(libconversation0 libconversation-dev zorvik-demo zorvik-service python3-convsdk)
files=()
for pkg in "${pkgs[@]}"; do
  f="$debs/${pkg}_${version}_amd64.deb"
  [ -f "$f" ] || { echo "test-packages.sh: $f is missing (run scripts/make-packages.sh)" >&2; exit 1; }
  files+=("$f")
done
test_start=$SECONDS

# ---- lintian -----------------------------------------------------------------
step "lintian"
# One run for all: lintian's start-up is most of its time.
status=0
timeout 600 lintian --fail-on error --display-info --tag-display-limit 0 "${files[@]}" \
  > "$debs/lintian.out" 2>&1 || status=$?
grep -v '^running with root privileges' "$debs/lintian.out" | sed 's/^/   /'
rm -f "$debs/lintian.out"
[ "$status" -eq 0 ] || { echo "FAIL: lintian found errors (status $status)" >&2; exit 1; }
echo "   no error"

# ---- the development package ------------------------------------------------
step "build against the unpacked libconversation0 and libconversation-dev"
scratch="$root_dir/build-packages/test-dev"
rm -rf "$scratch"
mkdir -p "$scratch"
dpkg-deb -x "${files[0]}" "$scratch/root"
dpkg-deb -x "${files[1]}" "$scratch/root"
libdir="$scratch/root/usr/lib/$ZORVIK_MULTIARCH"
cmake -S tests/sdk/install_consumer -B "$scratch/consumer" \
  -DCMAKE_PREFIX_PATH="$scratch/root/usr" >/dev/null
timeout 300 cmake --build "$scratch/consumer" >/dev/null
found="$(LD_LIBRARY_PATH="$libdir" "$scratch/consumer/consumer")"
[ "$found" = "$ZORVIK_UPSTREAM_VERSION" ] ||
  { echo "FAIL: find_package(convsdk) program says '$found', not $ZORVIK_UPSTREAM_VERSION" >&2; exit 1; }
# The .pc file finds its prefix from its own place, so the unpacked tree works.
pc_flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs conversation)"
inc=""; lib=""
for flag in $pc_flags; do
  case "$flag" in
    -I*) inc=$(realpath -m "${flag#-I}") ;;
    -L*) lib=$(realpath -m "${flag#-L}") ;;
  esac
done
[ "$inc" = "$scratch/root/usr/include/convsdk" ] && [ "$lib" = "$libdir" ] &&
  [ -f "$inc/conversation.h" ] && [ -e "$lib/libconversation.so" ] ||
  { echo "FAIL: pkg-config conversation gives '$pc_flags'" >&2; exit 1; }
# Installed programs find the SDK where the system keeps libraries; a
# RUNPATH left from the build would point into this machine's build folder.
dpkg-deb -x "${files[2]}" "$scratch/root"
dpkg-deb -x "${files[4]}" "$scratch/root"
for elf in "$scratch/root/usr/bin/zorvikDemo" "$libdir/libconversation.so.$ZORVIK_SOVERSION" \
           "$scratch"/root/usr/lib/python3/dist-packages/convsdk/_native.*.so; do
  dynamic=$(readelf -d "$elf")
  if grep -Eq 'RUNPATH|RPATH' <<< "$dynamic"; then
    echo "FAIL: $(basename "$elf") has a library search path: $(grep -E 'RUNPATH|RPATH' <<< "$dynamic")" >&2
    exit 1
  fi
done
echo "   find_package(convsdk) program runs SDK $found; pkg-config: -I$inc -L$lib -lconversation"

# ---- the systemd unit --------------------------------------------------------
# No systemd runs in the clean root; here systemd-analyze reads the packaged
# unit (with a stand-in program, which it wants to find): any unknown or bad
# setting is a line of output.
if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify the packaged unit"
  dpkg-deb -x "${files[3]}" "$scratch/root"
  sed 's|^ExecStart=/usr/sbin/zorvik-service|ExecStart=/bin/true|' \
    "$scratch/root/lib/systemd/system/zorvik-service.service" > "$scratch/zorvik-service.service"
  verify_out=$(timeout 60 systemd-analyze verify --man=no "$scratch/zorvik-service.service" 2>&1) ||
    { echo "$verify_out"; echo "FAIL: systemd-analyze verify" >&2; exit 1; }
  [ -z "$verify_out" ] || { echo "$verify_out"; echo "FAIL: the unit has unknown or bad settings" >&2; exit 1; }
  echo "   $(timeout 60 systemd-analyze security --offline=true "$scratch/zorvik-service.service" 2>&1 | tail -n 1)"
fi

# ---- a clean Debian 12 root ---------------------------------------------------
# The package sources apt already uses here.
. scripts/lib/debian-sources.sh
bookworm_sources test-packages.sh

cache="$root_dir/build-packages/cache"
mkdir -p "$cache/apt-archives/partial"
tarball="$cache/bookworm-minbase-amd64.tar"
stamp="$cache/bookworm-minbase-amd64.sources"
if [ ! -f "$tarball" ] || [ -n "$(find "$tarball" -mmin +1440)" ] ||
   [ "$(cat "$stamp" 2>/dev/null)" != "$(printf '%s\n' "${sources[@]}")" ]; then
  step "make the Debian 12 root with mmdebstrap ($mirror)"
  rm -f "$tarball" "$tarball.tmp"
  # Package lists stay in the root, so that installing needs no update.
  timeout 600 mmdebstrap --quiet --mode=root --format=tar --variant=minbase --architectures=amd64 \
    --skip=cleanup/apt/lists bookworm "$tarball.tmp" "${sources[@]}"
  mv "$tarball.tmp" "$tarball"
  printf '%s\n' "${sources[@]}" > "$stamp"
else
  step "Debian 12 root from the cache ($tarball)"
fi

rootfs="$root_dir/build-packages/test-root"
rm -rf "$rootfs"
mkdir -p "$rootfs"
tar -C "$rootfs" -xf "$tarball"
mkdir -p "$rootfs/tmp/debs" "$rootfs/tmp/samples"
cp "${files[@]}" "$rootfs/tmp/debs/"
cp samples/question.pcm samples/picture.jpg "$rootfs/tmp/samples/"
cp sdk/python/examples/play_turn.py "$rootfs/tmp/"
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
# A bootstrapped root has no hosts file; an installed system names localhost
# in one, and the demo's default URL needs it.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$rootfs/etc/hosts"
install -m 0755 /dev/stdin "$rootfs/tmp/in-root.sh" <<'IN_ROOT'
#!/bin/bash
# Runs inside the clean root, as root. No systemd here: the service is
# started the way its unit starts it.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
t0=$(date +%s)
step() { echo "   [root +$(( $(date +%s) - t0 )) s] $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
cd /tmp
phase=$1
conf=/etc/zorvik-service
keyfile=$conf/api-keys

if [ "$phase" = install ]; then
step "apt-get install ./debs/*.deb"
if ! apt-get install -y --no-install-recommends ./debs/*.deb > install.log 2>&1; then
  # Lists a day old may name versions the mirror no longer has.
  apt-get update -qq >> install.log 2>&1
  apt-get install -y --no-install-recommends ./debs/*.deb >> install.log 2>&1 ||
    { cat install.log; fail "apt-get install"; }
fi
grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' install.log | sed 's/^/     /'
echo "     pulled in: $(sed -n 's/^Setting up \([^ :]*\).*/\1/p' install.log | sort | tr '\n' ' ')"

[ "$(stat -c '%a %U %G' "$keyfile")" = "640 root zorvik-service" ] ||
  fail "key file is $(stat -c '%a %U %G' "$keyfile"), not 640 root zorvik-service"
[ "$(grep -vc '^#' "$keyfile")" -eq 1 ] || fail "key file does not hold exactly one key"
key=$(grep -v '^#' "$keyfile")
[ "${#key}" -ge 32 ] || fail "the generated key is short (${#key} characters)"
# Looked for with the pattern on a file descriptor, not on grep's command line.
holds_key() { grep -qF -f <(printf '%s\n' "$key") "$1"; }
if holds_key install.log; then fail "installation printed the key"; fi
sha256sum < "$keyfile" > /tmp/key-file.sha256
[[ "$(getent passwd zorvik-service)" == *:/usr/sbin/nologin ]] || fail "no system user zorvik-service"
[ "$(stat -c '%U' /var/lib/zorvik-service)" = zorvik-service ] || fail "state folder not the service's"
# Whole output first: grep -q may stop reading early (pipefail).
libs=$(ldd /usr/bin/zorvikDemo)
grep -Eq "libconversation.so.0 => (/usr)?/lib/x86_64-linux-gnu/libconversation" <<< "$libs" ||
  fail "zorvikDemo does not find the packaged SDK"
exit 0
fi

key=$(grep -v '^#' "$keyfile")
holds_key() { grep -qF -f <(printf '%s\n' "$key") "$1"; }

# The unit's own settings: user, options file, command line.
unit=/lib/systemd/system/zorvik-service.service
[ -f "$unit" ] || fail "no $unit"
user=$(sed -n 's/^User=//p' "$unit")
envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
case "$exec_start" in *--api-key\ *) fail "the unit puts a key on the command line" ;; esac
# Records on, as a user would turn them on, to compare the stored answer.
sed -i 's|^ZORVIK_SERVICE_OPTIONS="\(.*\)"|ZORVIK_SERVICE_OPTIONS="\1 --record-dir /var/lib/zorvik-service/records"|' "$envfile"
set -a; . "$envfile"; set +a
eval "set -- $exec_start"
step "start as $user: $*"
umask 0022
setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
  env -i HOME=/var/lib/zorvik-service LANG=C.UTF-8 PATH=/usr/bin:/bin "$@" > service.log 2>&1 &
service_pid=$!
for _ in $(seq 1 150); do
  grep -q 'listening on' service.log && break
  kill -0 "$service_pid" 2>/dev/null || { cat service.log; fail "the service ended at start"; }
  sleep 0.1
done
grep -q 'listening on' service.log || { cat service.log; fail "the service did not listen in 15 s"; }
grep -q 'playground page: https://localhost:18443/' service.log ||
  { cat service.log; fail "the service did not find its page in /usr/share/zorvik-service/web"; }
cert=/var/lib/zorvik-service/tls/cert.pem
[ "$(stat -c '%U %a' /var/lib/zorvik-service/tls/key.pem)" = "zorvik-service 600" ] ||
  fail "TLS key is $(stat -c '%U %a' /var/lib/zorvik-service/tls/key.pem)"

# The demo runs as an ordinary user, who trusts the service's certificate.
useradd --create-home --shell /bin/bash tester
step "zorvikDemo as tester, one full-duplex turn (wss://localhost:18443)"
turn_start=$(date +%s%N)
status=0
# The key reaches the demo on its command line: the demo's only way to take it.
setpriv --reuid=tester --regid=tester --init-groups \
  env -i HOME=/home/tester PATH=/usr/bin:/bin SSL_CERT_FILE="$cert" \
  timeout 120 zorvikDemo --apikey "$key" --mode full_duplex \
    --mic_file /tmp/samples/question.pcm --jpeg_file /tmp/samples/picture.jpg \
    --output_path /home/tester/out --simple_log 1 > demo.log 2>&1 || status=$?
turn_ms=$(( ($(date +%s%N) - turn_start) / 1000000 ))
grep -E 'connect success|Recv [0-9]+bytes|disconnect success' demo.log | sed 's/^/     | /'
[ "$status" -eq 0 ] || fail "zorvikDemo exited with $status"
grep -q 'connect success' demo.log || fail "no 'connect success'"
answer=$(find /home/tester/out -type f -name '*.pcm' | head -n 1)
[ -n "$answer" ] && [ -s "$answer" ] || fail "no stored answer"
sum=$(sha256sum < "$answer" | cut -d' ' -f1)
answers=$(grep -h '"event":"answer"' /var/lib/zorvik-service/records/*.jsonl)
grep -q "\"sha256\":\"$sum\"" <<< "$answers" ||
  fail "the stored answer ($answer) is not what the service recorded as sent"
zorvik-answer-to-wav opus 24000 "$answer" /tmp/answer.wav
echo "     answer $answer: $(stat -c %s "$answer") bytes, as the service sent it; WAV $(stat -c %s /tmp/answer.wav) bytes"
echo "     turn: ${turn_ms} ms (demo start to exit)"

step "the Python example over the installed convsdk, one turn as tester"
status=0
# The example takes the key from its environment.
setpriv --reuid=tester --regid=tester --init-groups \
  env -i HOME=/home/tester PATH=/usr/bin:/bin SSL_CERT_FILE="$cert" ZORVIK_API_KEY="$key" \
  timeout 120 python3 /tmp/play_turn.py /tmp/samples/question.pcm /tmp/samples/picture.jpg \
    /home/tester/python-answer.pcm > python.log 2>&1 || status=$?
sed 's/^/     | /' python.log
[ "$status" -eq 0 ] || fail "the Python example exited with $status"
grep -q '^RespondingDetail [A-Z]' python.log || fail "the Python example printed no answer text"
[ -s /home/tester/python-answer.pcm ] || fail "the Python example stored no answer"
sum=$(sha256sum < /home/tester/python-answer.pcm | cut -d' ' -f1)
grep -h '"event":"answer"' /var/lib/zorvik-service/records/*.jsonl | grep -q "\"sha256\":\"$sum\"" ||
  fail "the Python example's answer is not what the service recorded as sent"

step "SIGTERM the service"
kill -TERM "$service_pid"
for _ in $(seq 1 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$service_pid" 2>/dev/null; then kill -KILL "$service_pid"; fail "still running 10 s after SIGTERM"; fi
service_status=0
wait "$service_pid" || service_status=$?
[ "$service_status" -eq 0 ] || { tail -n 5 service.log; fail "the service exited with $service_status"; }
for f in service.log demo.log python.log /var/lib/zorvik-service/records/*.jsonl; do
  if holds_key "$f"; then fail "$f holds the key"; fi
done
tail -n 3 service.log | sed 's/^/     | /'

step "reinstall keeps the key; purge removes what the package made"
apt-get install -y --reinstall ./debs/zorvik-service_*.deb > reinstall.log 2>&1 || { cat reinstall.log; fail "reinstall"; }
[ "$(sha256sum < "$keyfile")" = "$(cat /tmp/key-file.sha256)" ] || fail "reinstalling changed the key file"
apt-get purge -y zorvik-service > purge.log 2>&1 || { cat purge.log; fail "purge"; }
[ ! -e "$conf" ] || fail "$conf is still there after purge: $(ls -A "$conf")"
[ ! -e /var/lib/zorvik-service ] || fail "/var/lib/zorvik-service is still there after purge"
step "root checks passed"
IN_ROOT

# Private mount and process namespaces: the root's /proc and /dev go away
# with them, and so does anything left running. The turn runs in a network
# namespace of its own, so the demo's default port 18443 is free whatever
# else runs on this machine.
in_root() {
  local phase=$1; shift
  timeout 600 unshare --mount --pid --fork --kill-child "$@" -- bash -c '
    set -e
    rootfs=$1; archives=$2; phase=$3
    if [ "$phase" = turn ]; then ip link set lo up; fi
    mount -t proc proc "$rootfs/proc"
    mount -t tmpfs -o mode=0755 tmpfs "$rootfs/dev"
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
      IFS=: read -r name major minor <<< "$node"
      mknod -m 0666 "$rootfs/dev/$name" c "$major" "$minor"
    done
    ln -s /proc/self/fd "$rootfs/dev/fd"
    mount --bind "$archives" "$rootfs/var/cache/apt/archives"
    exec chroot "$rootfs" /tmp/in-root.sh "$phase"
  ' bash "$rootfs" "$cache/apt-archives" "$phase"
}
step "install the packages in the clean root"
in_root install
step "play one turn in the clean root (own network namespace)"
in_root turn --net
rm -rf "$rootfs"

step "passed: lintian, development package, clean-root turn ($((SECONDS - test_start)) s without the build)"
