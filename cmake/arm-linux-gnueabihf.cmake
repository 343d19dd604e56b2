# Cross build for armhf (Debian's g++-arm-linux-gnueabihf): see cross-debian.cmake.
set(QORU_TRIPLET arm-linux-gnueabihf)
set(QORU_PROCESSOR arm)
set(QORU_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
