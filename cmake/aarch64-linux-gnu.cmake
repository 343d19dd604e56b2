# Cross build for arm64 (Debian's g++-aarch64-linux-gnu): see cross-debian.cmake.
set(QORU_TRIPLET aarch64-linux-gnu)
set(QORU_PROCESSOR aarch64)
set(QORU_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
