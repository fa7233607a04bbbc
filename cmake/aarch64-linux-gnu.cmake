# Cross build for 64-bit Arm Linux with Debian's cross compiler and the
# arm64 multiarch libraries; results run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# qemu must run without -L: the multiarch libc in /usr/lib/aarch64-linux-gnu
# is the one the programs are linked against.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# No CMAKE_FIND_ROOT_PATH: the arm64 packages live in the multiarch folders
# of the host's root, where the normal search finds them.
