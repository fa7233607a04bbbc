#!/usr/bin/env bash
# Builds the Debian packages of Zorvik for amd64 and arm64 (cross-built):
#   libconversation0      the SDK's shared library
#   libconversation-dev   its headers, CMake package and pkg-config file
#   zorvik-demo           zorvikDemo and zorvik-answer-to-wav
#   zorvik-service        the service, its configuration and its systemd unit
#   python3-convsdk       the SDK for Python (convsdk)
# from the project's CMake install tree, with dpkg-deb. Runtime dependencies
# come from the binaries (dpkg-shlibdeps); versions from project() VERSION.
#
#   scripts/make-packages.sh                 both architectures
#   scripts/make-packages.sh --arch amd64    one (repeat --arch for more)
#   scripts/make-packages.sh --out DIR       where the .deb files go
#                                            (default build-packages/debs)
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

archs=()
out_dir="$root_dir/build-packages/debs"
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) archs+=("$2"); shift 2 ;;
    --out) out_dir=$(realpath -m "$2"); shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "make-packages.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "${#archs[@]}" -gt 0 ] || archs=(amd64 arm64)

purposes=(demo packaging)
for arch in "${archs[@]}"; do
  case "$arch" in
    amd64) ;;
    arm64) purposes+=(cross) ;;
    *) echo "make-packages.sh: no build for architecture $arch" >&2; exit 2 ;;
  esac
done
./scripts/install-deps.sh "${purposes[@]}"
source scripts/lib/configure.sh
# The changelog's date, and the files' times in the packages, from the last
# commit: the same tree gives the same packages.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"
umask 022
mkdir -p "$out_dir"

# Which package each installed file goes to. A file that no rule claims
# stops the build: a new install() rule must choose its package here.
package_of() {
  local path=$1 ma=$2
  case "$path" in
    usr/lib/"$ma"/libconversation.so.*) echo libconversation0 ;;
    usr/lib/"$ma"/libconversation.so | usr/include/convsdk/* | \
    usr/lib/"$ma"/cmake/convsdk/* | usr/lib/"$ma"/pkgconfig/conversation.pc)
      echo libconversation-dev ;;
    usr/bin/zorvikDemo | usr/bin/zorvik-answer-to-wav) echo zorvik-demo ;;
    usr/lib/python3/dist-packages/convsdk/*) echo python3-convsdk ;;
    usr/sbin/zorvik-service | lib/systemd/system/zorvik-service.service | \
    usr/lib/systemd/system/zorvik-service.service | etc/zorvik-service/* | \
    usr/share/zorvik-service/*)
      echo zorvik-service ;;
    *) return 1 ;;
  esac
}
packages=(libconversation0 libconversation-dev zorvik-demo zorvik-service python3-convsdk)

# The arm64 module is built against the arm64 Python headers, unpacked from
# their package (they cannot stand beside the host's without upgrading its
# interpreter in step), with pybind11's headers beside them.
python_target_root() {
  local root=$1 version deb
  version=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  if [ -f "$root/.libpython$version-dev" ] && [ -d "$root/usr/include/pybind11" ]; then return 0; fi
  rm -rf "$root" "$root.tmp"
  mkdir -p "$root.tmp/debs"
  (cd "$root.tmp/debs" && apt-get download -qq "libpython$version-dev:arm64") || return
  for deb in "$root.tmp/debs"/*.deb; do dpkg-deb --extract "$deb" "$root.tmp"; done
  rm -rf "$root.tmp/debs"
  mkdir -p "$root.tmp/usr/include"
  cp -a /usr/include/pybind11 "$root.tmp/usr/include/"
  touch "$root.tmp/.libpython$version-dev"
  mv "$root.tmp" "$root"
}

build_arch() {
  local arch=$1
  local work="$root_dir/build-packages/$arch"
  local build="$work/build" stage="$work/stage" deb="$work/deb"
  local cmake_args=(-DCMAKE_BUILD_TYPE=Release -DZORVIK_BUILD_TESTS=OFF
                    -DCMAKE_INSTALL_PREFIX=/usr -DZORVIK_PACKAGING=ON
)
  if [ "$arch" != amd64 ]; then
    python_target_root "$work/python-target"
    cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$root_dir/cmake/aarch64-linux-gnu.cmake"
                 -DZORVIK_PYTHON_TARGET_ROOT="$work/python-target")
  fi
  # GNUInstallDirs picks the multiarch library folder only in native builds.
  cmake_args+=(-DCMAKE_INSTALL_LIBDIR="lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)")

  # Debian's hardening flags for this architecture (stack protector,
  # fortify, relro, bindnow).
  local cxxflags ldflags
  cxxflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-architecture -a"$arch" -f -c dpkg-buildflags --get CPPFLAGS 2>/dev/null)"
  cxxflags+=" $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-architecture -a"$arch" -f -c dpkg-buildflags --get CXXFLAGS 2>/dev/null)"
  ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-architecture -a"$arch" -f -c dpkg-buildflags --get LDFLAGS 2>/dev/null)"
  cmake_args+=(-DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
               -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags")

  echo "== $arch: configure and build ($build)"
  zorvik_configure "$build" "${cmake_args[@]}"
  cmake --build "$build" -j "$build_jobs"

  # shellcheck source=/dev/null
  . "$build/packaging/package.env"
  if [ "$ZORVIK_DEB_ARCH" != "$arch" ]; then
    echo "make-packages.sh: the build in $build is for '$ZORVIK_DEB_ARCH', not $arch" >&2
    return 1
  fi
  local version=$ZORVIK_DEB_VERSION ma=$ZORVIK_MULTIARCH

  echo "== $arch: install and split into packages"
  rm -rf "$stage" "$deb"
  DESTDIR="$stage" cmake --install "$build" --strip >/dev/null
  mkdir -p "$deb/debian"
  local path pkg unclaimed=0
  while IFS= read -r -d '' path; do
    path=${path#"$stage"/}
    if ! pkg=$(package_of "$path" "$ma"); then
      echo "make-packages.sh: no package takes $path" >&2
      unclaimed=1
      continue
    fi
    mkdir -p "$deb/debian/$pkg/$(dirname "$path")"
    cp -a "$stage/$path" "$deb/debian/$pkg/$path"
  done < <(find "$stage" \( -type f -o -type l \) -print0 | sort -z)
  [ "$unclaimed" -eq 0 ] || return 1

  # What dh_strip does beyond "cmake --install --strip": no compiler
  # comments, and only the dynamic symbols of the shared library.
  local elf_file
  while IFS= read -r -d '' elf_file; do
    if [ "$(head -c 4 "$elf_file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
      case "$elf_file" in
        *.so*) "$ZORVIK_STRIP" --remove-section=.comment --remove-section=.note --strip-unneeded "$elf_file" ;;
        *) "$ZORVIK_STRIP" --remove-section=.comment --remove-section=.note "$elf_file" ;;
      esac
    fi
  done < <(find "$deb/debian" -type f -print0)

  # A source tree's debian/ folder, as dpkg-shlibdeps and dpkg-gencontrol
  # expect it; the changelog has the one entry of this version.
  cp "$build/packaging/control" "$deb/debian/control"
  {
    echo "zorvik ($version) unstable; urgency=medium"
    echo
    echo "  * Release $ZORVIK_UPSTREAM_VERSION."
    echo
    echo " -- $ZORVIK_MAINTAINER  $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } > "$deb/debian/changelog"

  for pkg in "${packages[@]}"; do
    local dir="$deb/debian/$pkg"
    [ -d "$dir" ] || { echo "make-packages.sh: $pkg has no files" >&2; return 1; }
    mkdir -p "$dir/DEBIAN" "$dir/usr/share/doc/$pkg"
    install -m 0644 packaging/copyright "$dir/usr/share/doc/$pkg/copyright"
    gzip -9n < "$deb/debian/changelog" > "$dir/usr/share/doc/$pkg/changelog.Debian.gz"
    chmod 0644 "$dir/usr/share/doc/$pkg/changelog.Debian.gz"
  done

  # The library: its shlibs entry (what a program linked against it must
  # depend on) and the ldconfig trigger.
  local lib="$deb/debian/libconversation0/DEBIAN"
  echo "libconversation $ZORVIK_SOVERSION libconversation0 (>= $ZORVIK_UPSTREAM_VERSION)" > "$lib/shlibs"
  echo "activate-noawait ldconfig" > "$lib/triggers"

  local svc="$deb/debian/zorvik-service"
  install -m 0644 packaging/README.Debian "$svc/usr/share/doc/zorvik-service/README.Debian"
  for script in postinst prerm postrm; do
    install -m 0755 "$build/packaging/zorvik-service.$script" "$svc/DEBIAN/$script"
  done

  # Dependencies from the ELF files (the arm64 ones resolve against the
  # arm64 libraries in the host's multiarch folders), then the control files.
  (
    cd "$deb"
    for pkg in "${packages[@]}"; do
      local dir="debian/$pkg" elf=() f
      while IFS= read -r -d '' f; do
        if [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then elf+=("$f"); fi
      done < <(find "$dir" -path "$dir/DEBIAN" -prune -o -type f -print0)
      # No debhelper here: nothing adds to misc:Depends.
      echo "misc:Depends=" > "debian/$pkg.substvars"
      if [ "${#elf[@]}" -gt 0 ]; then
        dpkg-architecture -a"$arch" -f -c dpkg-shlibdeps -T"debian/$pkg.substvars" \
          -l"debian/libconversation0/usr/lib/$ma" "${elf[@]}" 2> >(grep -v 'dpkg-architecture: warning' >&2)
      fi
      ( cd "$dir" && find etc -type f -printf '/%p\n' 2>/dev/null | sort > DEBIAN/conffiles ) || true
      [ -s "$dir/DEBIAN/conffiles" ] || rm -f "$dir/DEBIAN/conffiles"
      ( cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
          xargs -0 -r md5sum > DEBIAN/md5sums )
      dpkg-architecture -a"$arch" -f -c dpkg-gencontrol -p"$pkg" -P"$dir" \
        -T"debian/$pkg.substvars" 2> >(grep -v 'dpkg-architecture: warning' >&2)
      find "$dir" -path "$dir/DEBIAN" -prune -o -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
      dpkg-deb --root-owner-group -Zxz --build "$dir" "$out_dir/${pkg}_${version}_${arch}.deb" >/dev/null
      echo "   $out_dir/${pkg}_${version}_${arch}.deb"
    done
  )
}

start=$SECONDS
for arch in "${archs[@]}"; do
  build_arch "$arch"
done
echo "== packages in $out_dir ($((SECONDS - start)) s)"
for arch in "${archs[@]}"; do
  for f in "$out_dir"/*_"$arch".deb; do
    printf '%s\n  Depends: %s\n' "$(basename "$f")" "$(dpkg-deb -f "$f" Depends)"
  done
done
