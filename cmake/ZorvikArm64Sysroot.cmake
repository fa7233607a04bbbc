# An arm64 sysroot (scripts/make-arm64-sysroot.sh) for the aarch64 cross
# build: the perception libraries whose arm64 -dev packages cannot be
# installed beside the host's amd64 ones. Everything else still comes from
# the host's multiarch folders; the sysroot only adds, never replaces.
#
# Sets ZORVIK_ARM64_SYSROOT_LIBDIRS (its library folders) and makes programs
# run under the emulator find those libraries.
if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_LIBRARY_ARCHITECTURE STREQUAL "aarch64-linux-gnu")
  message(FATAL_ERROR "ZORVIK_ARM64_SYSROOT is for the aarch64 cross build "
                      "(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)")
endif()
get_filename_component(ZORVIK_ARM64_SYSROOT "${ZORVIK_ARM64_SYSROOT}" ABSOLUTE)
if(NOT IS_DIRECTORY "${ZORVIK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "ZORVIK_ARM64_SYSROOT: ${ZORVIK_ARM64_SYSROOT} is not an arm64 sysroot "
                      "(make one with scripts/make-arm64-sysroot.sh)")
endif()

# blas/ and lapack/ hold libblas.so.3 and liblapack.so.3 themselves: the
# alternatives links that would name them were never made.
set(ZORVIK_ARM64_SYSROOT_LIBDIRS
  ${ZORVIK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu
  ${ZORVIK_ARM64_SYSROOT}/lib/aarch64-linux-gnu
  ${ZORVIK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/blas
  ${ZORVIK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/lapack)

# The host's folders first: its arm64 loader must get the libc it ships
# with, and libraries both places hold are taken once, from the host. The
# environment reaches the programs a test starts too (the service, the demo).
string(JOIN ":" _zorvik_arm64_path
  /lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu ${ZORVIK_ARM64_SYSROOT_LIBDIRS})
# No build-tree RUNPATH into the sysroot: it would be searched before the
# host's folders for libc too, and cannot serve the libraries' own
# dependencies anyway (RUNPATH is not inherited). Treated like the system's
# folders, the sysroot is left to LD_LIBRARY_PATH below.
list(APPEND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES ${ZORVIK_ARM64_SYSROOT_LIBDIRS})
set(ZORVIK_ARM64_LD_LIBRARY_PATH "${_zorvik_arm64_path}")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    env "LD_LIBRARY_PATH=${ZORVIK_ARM64_LD_LIBRARY_PATH}" ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
message(STATUS "arm64 sysroot for the perception libraries: ${ZORVIK_ARM64_SYSROOT}")
