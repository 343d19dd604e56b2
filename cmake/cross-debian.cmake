# Shared part of the cross toolchain files: Debian's cross compiler for QORU_TRIPLET, a sysroot of
# the target's Debian packages (scripts/make-sysroot.sh) in QORU_SYSROOT (a CMake variable or the
# environment), pkg-config reading the sysroot's .pc files, and qemu-user to run the tests.
if(NOT QORU_SYSROOT)
  set(QORU_SYSROOT "$ENV{QORU_SYSROOT}")
endif()
if(NOT QORU_SYSROOT OR NOT EXISTS "${QORU_SYSROOT}/usr/lib/${QORU_TRIPLET}")
  message(FATAL_ERROR "QORU_SYSROOT ('${QORU_SYSROOT}') is not a sysroot for ${QORU_TRIPLET}: "
    "make one with scripts/make-sysroot.sh")
endif()
# try_compile projects read this file again: they get the sysroot through the environment.
set(ENV{QORU_SYSROOT} "${QORU_SYSROOT}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QORU_PROCESSOR})
set(CMAKE_C_COMPILER ${QORU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QORU_TRIPLET}-g++)
set(CMAKE_SYSROOT "${QORU_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${QORU_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QORU_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${QORU_SYSROOT}/usr/lib/${QORU_TRIPLET}/pkgconfig:${QORU_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QORU_QEMU}-static -L "${QORU_SYSROOT}")
