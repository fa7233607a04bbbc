#!/usr/bin/env bash
# Makes an arm64 sysroot with the speech, vision and text libraries that the
# aarch64 cross build links for the service's perception:
#
#   scripts/make-arm64-sysroot.sh DIR
#
# The host cannot hold those arm64 -dev packages beside their amd64 twins
# (leptonica's and OpenCV's conflict), so they are unpacked into DIR instead,
# from the same mirror apt uses here. Nothing is installed and no maintainer
# script runs: the cross build only needs headers and libraries.
#
# The runtime libraries come with their dependencies (apt resolves them); the
# -dev packages are unpacked alone, because OpenCV's pull in its GUI, video
# and codec stacks (Qt, FFmpeg, GDAL), which the build never touches.
#
# Idempotent: a DIR made from the same sources and package lists is kept.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1

runtime_pkgs=(libpocketsphinx3 libsphinxbase3 libtesseract5 liblept5
  libopencv-core406 libopencv-imgproc406 libopencv-objdetect406)
dev_pkgs=(libpocketsphinx-dev libsphinxbase-dev libtesseract-dev libleptonica-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-objdetect-dev)

# The package sources apt already uses here.
. "$(dirname "$0")/lib/debian-sources.sh"
bookworm_sources make-arm64-sysroot.sh

# What DIR was made from; a different list means making it again.
recipe=$(printf '%s\n' "${sources[@]}" "runtime: ${runtime_pkgs[*]}" "dev: ${dev_pkgs[*]}")
stamp="$dir/.zorvik-sysroot"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
  echo "arm64 sysroot: $dir is up to date"
  exit 0
fi

"$(dirname "$0")/install-deps.sh" roots

# The -dev packages, without their dependencies, from the lists mmdebstrap
# fetched for the new root; run as its extract hook ($1 is the root).
# shellcheck disable=SC2016
dev_hook='set -e
cd "$1/var/cache/apt/archives"
APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" apt-get download -qq -o APT::Sandbox::User=root '"${dev_pkgs[*]/%/:arm64}"'
for deb in '"${dev_pkgs[*]/%/_*.deb}"'; do dpkg-deb --extract "$deb" "$1"; done'

start=$SECONDS
tmp="$dir.tmp"
rm -rf "$tmp"
mkdir -p "$(dirname "$dir")"
# Root mode: this runs as root and needs no user namespace; the extract
# variant runs nothing inside the root, so no arm64 emulation is needed.
timeout 900 mmdebstrap --quiet --mode=root --variant=extract --architectures=arm64 \
  --include="$(IFS=,; echo "${runtime_pkgs[*]}")" \
  --extract-hook="$dev_hook" \
  bookworm "$tmp" "${sources[@]}"

# libblas.so.3 and liblapack.so.3 are chosen by update-alternatives, a
# maintainer script that did not run: the reference ones are in their own
# folders, which the build and the tests add to their library paths.
for lib in blas/libblas.so.3 lapack/liblapack.so.3; do
  [ -e "$tmp/usr/lib/aarch64-linux-gnu/$lib" ] ||
    { echo "make-arm64-sysroot.sh: no $lib in the sysroot" >&2; exit 1; }
done

rm -rf "$dir"
mv "$tmp" "$dir"
printf '%s\n' "$recipe" > "$stamp"
echo "arm64 sysroot: $dir made in $((SECONDS - start)) s, $(du -sh "$dir" | cut -f1)"
