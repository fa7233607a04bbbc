#!/usr/bin/env bash
# Installs the project into a scratch prefix, then builds and runs a small
# program against the installed SDK through find_package and pkg-config.
#   install_test.sh <build dir> <this source dir> <scratch dir> <expected version>
set -euo pipefail
build="$1"; source="$2"; work="$3"; version="$4"
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

libdir="$(dirname "$(find "$work/prefix" -name 'libconversation.so' | head -n 1)")"
test -f "$work/prefix/include/convsdk/conversation.h"
test -L "$libdir/libconversation.so"
readelf -d "$libdir/libconversation.so" | grep -q "SONAME.*libconversation.so.${version%%.*}\]"

cmake -S "$source/install_consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
found="$(LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer")"
test "$found" = "$version" || { echo "find_package build says $found, not $version"; exit 1; }

flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs conversation)"
# shellcheck disable=SC2086
c++ -std=c++17 -x c++ - -o "$work/pc-consumer" $flags <<'PROGRAM'
#include <conversation.h>
#include <cstdio>
static void OnEvent(convsdk::ConvEvent*, void*) {}
int main() {
  auto* conversation = convsdk::Conversation::CreateConversation(&OnEvent, nullptr, nullptr);
  std::printf("%s\n", conversation->GetVersion());
  conversation->DestroyConversation();
}
PROGRAM
found="$(LD_LIBRARY_PATH="$libdir" "$work/pc-consumer")"
test "$found" = "$version" || { echo "pkg-config build says $found, not $version"; exit 1; }
rm -rf "$work"
echo "installed SDK $version found through find_package and pkg-config"
