# The facts that the library is built with and that everything around it must agree with: the
# build file's path and the folder whose lock the calls take, the bytes of the file that its
# lock covers, the bounds of a wait for the locks, the lease of a granted lock and the largest
# number the file keeps exactly. Each is set here alone; the library, the tools and the C++
# tests take them from the header made here (tavrel_facts, a C header), the test scripts from
# its shell twin and the Python fixtures from its Python one, all in ${PROJECT_BINARY_DIR}/facts.
# The library's build needs nothing of the tests, and a subproject or package build makes the
# same files in its own build tree.

set(TAVREL_BUILD_PATH "../../datafiles/build.txt" CACHE STRING
    "Path of the build-number file, relative to the host's working directory; fixed in the binary")
if(NOT TAVREL_BUILD_PATH MATCHES "^[ -~]+$" OR TAVREL_BUILD_PATH MATCHES "[\"\\\\]")
  message(FATAL_ERROR "TAVREL_BUILD_PATH must be printable ASCII without quotes or backslashes")
endif()
# The folder whose lock gives the calls their turns: the path up to its last "/", "." when it
# has none, "/" for a file in the root.
string(FIND "${TAVREL_BUILD_PATH}" "/" slash REVERSE)
if(slash LESS 0)
  set(TAVREL_BUILD_FOLDER .)
elseif(slash EQUAL 0)
  set(TAVREL_BUILD_FOLDER /)
else()
  string(SUBSTRING "${TAVREL_BUILD_PATH}" 0 ${slash} TAVREL_BUILD_FOLDER)
endif()

# The bytes that the file's lock covers, far past any content a read takes (reads stop at
# 64 MiB). The low byte is one that every lock manager carries: 32-bit offsets, NFSv2, Wine's
# server once it has lowered its limit, all of which stop at 2^31 - 1. The old byte is the one
# that hosts of 1.1 lock, taken after the low one where the file system accepts it.
math(EXPR TAVREL_SMALL_LOCK_LIMIT "(1 << 31) - 1")
math(EXPR TAVREL_LOCKED_BYTE_OFFSET "${TAVREL_SMALL_LOCK_LIMIT} - 1")
math(EXPR TAVREL_OLD_LOCKED_BYTE_OFFSET "1 << 62")
# How long a load and a call wait for their locks in all, in milliseconds: a load holds the
# loader, so it waits less than a host's own call.
set(TAVREL_LOAD_LOCK_BOUND_MS 2000)
set(TAVREL_CALL_LOCK_BOUND_MS 10000)
# A lock granted longer ago than this, in milliseconds, may have been given to another by a
# network file system's lock manager: a section past it gives up before its write.
set(TAVREL_LEASE_MS 5000)
# Up to 2^53 a double counts every whole number: the file's numbers stay within it.
math(EXPR TAVREL_LARGEST_EXACT_INTEGER "1 << 53")
set(TAVREL_LARGEST_EXACT_DIGITS ${TAVREL_LARGEST_EXACT_INTEGER})  # as reports and usages spell it
# The source file that every report line names, relative to the source tree.
set(TAVREL_REPORTING_SOURCE src/store/helper.cpp)
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${TAVREL_REPORTING_SOURCE})
  message(FATAL_ERROR "the reports name ${TAVREL_REPORTING_SOURCE}, which is not in the source tree")
endif()

# Each fact as the C header, the shell and Python spell it. The texts hold no quote or
# backslash, but a quote of the build path in the shell, which is written as the shell reads it.
# In C the offsets and limits are long long, the milliseconds int.
set(TAVREL_FACTS_DIR ${PROJECT_BINARY_DIR}/facts)
set(fact_texts BUILD_PATH BUILD_FOLDER REPORTING_SOURCE LARGEST_EXACT_DIGITS)
set(fact_numbers SMALL_LOCK_LIMIT LOCKED_BYTE_OFFSET OLD_LOCKED_BYTE_OFFSET LOAD_LOCK_BOUND_MS
  CALL_LOCK_BOUND_MS LEASE_MS LARGEST_EXACT_INTEGER)
# dpkg's architecture of the build's target, for the scripts: empty for a native build (dpkg's
# own) and for Windows.
set(TAVREL_DEB_ARCHITECTURE_TEXT "")
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  set(TAVREL_DEB_ARCHITECTURE_TEXT "${TAVREL_DEB_ARCHITECTURE}")
endif()
set(facts_h "")
set(facts_sh "")
set(facts_py "")
foreach(name IN LISTS fact_texts fact_numbers ITEMS DEB_ARCHITECTURE)
  string(TOLOWER ${name} lower)
  if(name STREQUAL "DEB_ARCHITECTURE")
    string(APPEND facts_sh "deb_architecture='${TAVREL_DEB_ARCHITECTURE_TEXT}'\n")
  elseif(name IN_LIST fact_texts)
    # The build path comes as a definition of the tavrel_facts target (below) instead, since
    # the store's headers name it before they include anything.
    if(NOT name STREQUAL "BUILD_PATH")
      string(APPEND facts_h "#define TAVREL_${name} \"${TAVREL_${name}}\"\n")
    endif()
    string(REPLACE "'" "'\\''" text_sh "${TAVREL_${name}}")
    string(APPEND facts_sh "${lower}='${text_sh}'\n")
    string(APPEND facts_py "${name} = \"${TAVREL_${name}}\"\n")
  else()
    set(suffix LL)
    if(name MATCHES "_MS$")
      set(suffix "")
    endif()
    string(APPEND facts_h "#define TAVREL_${name} ${TAVREL_${name}}${suffix}\n")
    string(APPEND facts_sh "${lower}=${TAVREL_${name}}\n")
    string(APPEND facts_py "${name} = ${TAVREL_${name}}\n")
  endif()
endforeach()
# Plain #defines, so that the C of the measuring kit takes them as the C++ does.
file(CONFIGURE OUTPUT ${TAVREL_FACTS_DIR}/tavrel_facts.h @ONLY CONTENT [[
/* The facts that tavrel_helper is built with: made by cmake/facts.cmake, which says why
   each is what it is. Change them there. TAVREL_BUILD_PATH comes with the tavrel_facts
   target's definitions. */
#ifndef TAVREL_FACTS_H
#define TAVREL_FACTS_H

@facts_h@
#endif
]])
file(CONFIGURE OUTPUT ${TAVREL_FACTS_DIR}/tavrel_facts.sh @ONLY CONTENT [[
# The facts that tavrel_helper is built with (sourced): made by cmake/facts.cmake, which says
# why each is what it is. Change them there.
@facts_sh@]])
file(CONFIGURE OUTPUT ${TAVREL_FACTS_DIR}/tavrel_facts.py @ONLY CONTENT [[
"""The facts that tavrel_helper is built with: made by cmake/facts.cmake, which says why each
is what it is. Change them there."""
@facts_py@]])

# What a target links to know the facts: the header's folder and the build path.
add_library(tavrel_facts INTERFACE)
target_include_directories(tavrel_facts INTERFACE $<BUILD_INTERFACE:${TAVREL_FACTS_DIR}>)
target_compile_definitions(tavrel_facts INTERFACE TAVREL_BUILD_PATH="${TAVREL_BUILD_PATH}")
