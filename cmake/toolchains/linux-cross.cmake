# What every Linux toolchain file of this folder shares: Debian's cross compilers
# (g++-TRIPLE), their target libraries in /usr/TRIPLE, and qemu-user to run what they build.
# The including file sets CMAKE_SYSTEM_PROCESSOR, TAVREL_CROSS_TRIPLE and TAVREL_CROSS_QEMU
# (empty where the build machine's kernel runs the programs itself), and may set
# TAVREL_CROSS_MULTIARCH where Debian's multiarch folder is not named for the triple.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAVREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TAVREL_CROSS_TRIPLE}-g++)
# The compilers' own folders are not Debian's multiarch ones, from which CMake would learn
# this; an install into /usr then goes to lib/<multiarch>, as Debian's packages place it.
if(NOT TAVREL_CROSS_MULTIARCH)
  set(TAVREL_CROSS_MULTIARCH ${TAVREL_CROSS_TRIPLE})
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVREL_CROSS_MULTIARCH})
# Debian's cross compilers find their headers and libraries themselves; the folder is the
# root for find_* and what qemu takes for the target's /.
set(TAVREL_CROSS_SYSROOT /usr/${TAVREL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${TAVREL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# BOTH, so that find_package also searches a prefix outside the sysroot (CMAKE_PREFIX_PATH).
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
if(TAVREL_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVREL_CROSS_QEMU} -L ${TAVREL_CROSS_SYSROOT})
endif()
