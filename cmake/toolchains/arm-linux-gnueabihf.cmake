# Cross-compiles for armv7l Linux with Debian's g++-arm-linux-gnueabihf; tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TAVREL_CROSS_TRIPLE arm-linux-gnueabihf)
# dpkg's name of the architecture, which the Debian packages take.
set(TAVREL_DEB_ARCHITECTURE armhf)
set(TAVREL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
