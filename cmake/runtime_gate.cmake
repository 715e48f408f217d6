# The library links no part of the C++ runtime: its exception support alone costs every host
# 74 KB of heap a load on Windows and the whole of libstdc++ on POSIX. The runtime gate keeps it
# so: right after the library is linked it fails the build (and removes the library, so that
# the next build links and checks again) when
#   - `nm -u` of the library's objects names the exception machinery, operator new or
#     delete, or a throwing helper of the standard library;
#   - the link map shows a member of libstdc++.a, libsupc++.a, libgcc_eh.a or winpthreads'
#     libpthread.a taken into the image;
#   - on POSIX, outside the sanitizer, valgrind and fuzz builds, `readelf -d` shows the .so
#     needing anything but the C library;
#   - on Windows, `objdump -p` shows the DLL importing anything but KERNEL32 and msvcrt (a
#     runtime DLL, or ADVAPI32 for mingw's stack protector, would load with the library).
#
# This module gives the option TAVREL_RUNTIME_GATE and the function
# tavrel_runtime_gate(TARGET [LIBRARY...]), which checks TARGET's own objects and those of the
# static libraries named after it; runtime_gate_check.cmake is the check itself. It reads GNU
# binutils' output and a GNU-style link map, so it is on by default with GCC and Clang only.

if(PROJECT_IS_TOP_LEVEL AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$")
  set(gate_by_default ON)
else()
  set(gate_by_default OFF)
endif()
option(TAVREL_RUNTIME_GATE "Fail the build when the library needs any part of the C++ runtime" ${gate_by_default})
set(TAVREL_RUNTIME_GATE_CHECK ${CMAKE_CURRENT_LIST_DIR}/runtime_gate_check.cmake)

function(tavrel_runtime_gate target)
  if(NOT TAVREL_RUNTIME_GATE)
    return()
  endif()
  set(link_map ${CMAKE_CURRENT_BINARY_DIR}/${target}.link.map)
  target_link_options(${target} PRIVATE -Wl,-Map=${link_map})
  # The sanitizer runtimes, valgrind's debug builds and libFuzzer's clang builds need more
  # than the C library; only their objects are checked.
  if(NOT TAVREL_SANITIZE AND NOT TAVREL_VALGRIND AND NOT TAVREL_FUZZ)
    set(check_needed ${TAVREL_PLATFORM})
  else()
    set(check_needed OFF)
  endif()
  set(objects $<TARGET_OBJECTS:${target}>)
  foreach(library IN LISTS ARGN)
    list(APPEND objects $<TARGET_OBJECTS:${library}>)
  endforeach()
  # The objects go as one list in one -D argument, kept whole by VERBATIM.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF} -DOBJDUMP=${CMAKE_OBJDUMP}
      -DLIBRARY=$<TARGET_FILE:${target}>
      -DLINK_MAP=${link_map} -DCHECK_NEEDED=${check_needed} "-DOBJECTS=${objects}" -P ${TAVREL_RUNTIME_GATE_CHECK}
    COMMENT "Checking that ${target} needs no C++ runtime"
    VERBATIM)
endfunction()
