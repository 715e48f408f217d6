# Cross-compiles for s390x Linux with Debian's g++-s390x-linux-gnu; tests run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TAVREL_CROSS_TRIPLE s390x-linux-gnu)
# dpkg's name of the architecture, which the Debian packages take.
set(TAVREL_DEB_ARCHITECTURE s390x)
set(TAVREL_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
