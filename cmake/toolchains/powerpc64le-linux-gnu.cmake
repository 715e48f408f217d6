# Cross-compiles for ppc64le Linux with Debian's g++-powerpc64le-linux-gnu; tests run under qemu-ppc64le.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(TAVREL_CROSS_TRIPLE powerpc64le-linux-gnu)
# dpkg's name of the architecture, which the Debian packages take.
set(TAVREL_DEB_ARCHITECTURE ppc64el)
set(TAVREL_CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
