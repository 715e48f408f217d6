# Cross-compiles for 32-bit x86 Linux with Debian's g++-i686-linux-gnu. An x86-64 kernel runs
# the programs itself; they need the i386 C and C++ libraries installed (Debian's multiarch:
# dpkg --add-architecture i386, then libc6:i386 and libstdc++6:i386).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TAVREL_CROSS_TRIPLE i686-linux-gnu)
# Debian's multiarch folder of the architecture, which differs from the compiler's triple.
set(TAVREL_CROSS_MULTIARCH i386-linux-gnu)
# dpkg's name of the architecture, which the Debian packages take.
set(TAVREL_DEB_ARCHITECTURE i386)
set(TAVREL_CROSS_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
