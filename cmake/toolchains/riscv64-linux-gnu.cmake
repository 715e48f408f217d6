# Cross-compiles for riscv64 Linux with Debian's g++-riscv64-linux-gnu; tests run under qemu-riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(TAVREL_CROSS_TRIPLE riscv64-linux-gnu)
# dpkg's name of the architecture, which the Debian packages take.
set(TAVREL_DEB_ARCHITECTURE riscv64)
set(TAVREL_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
