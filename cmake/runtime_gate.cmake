# The library links no part of the C++ runtime: its exception support alone costs every host
# 74 KB of heap a load on Windows and the whole of libstdc++ on POSIX. The runtime gate keeps it
# so: right after the library is linked it fails the build (and removes the library, so that
# the next build links and checks again) when
#   - `nm -u` of the library's objects names the exception machinery, operator new or
#     delete, or a throwing helper of the standard library;
#   - the link map shows a member of libstdc++.a, libsupc++.a, libgcc_eh.a or winpthreads'
#     libpthread.a taken into the image;
#   - on POSIX, outside the sanitizer, valgrind and fuzz builds, `readelf -d` shows the .so
#     needing libstdc++, libm or libgcc_s.
#
# Included from the project, it gives the option TAVREL_RUNTIME_GATE and the function
# tavrel_runtime_gate(TARGET [LIBRARY...]), which checks TARGET's own objects and those of the
# static libraries named after it. Run with `cmake -P`, it is the check itself.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DNM=... -DREADELF=... -DLIBRARY=... -DLINK_MAP=... -DCHECK_NEEDED=ON|OFF
  #       -P runtime_gate.cmake OBJECT...
  set(objects "")
  set(after_script FALSE)
  math(EXPR last "${CMAKE_ARGC} - 1")
  foreach(i RANGE 1 ${last})
    if(after_script)
      list(APPEND objects "${CMAKE_ARGV${i}}")
    elseif(CMAKE_ARGV${i} STREQUAL "-P")
      math(EXPR script "${i} + 1")
      set(skip_to ${script})
    elseif(DEFINED skip_to AND i EQUAL skip_to)
      set(after_script TRUE)
    endif()
  endforeach()

  set(faults "")

  # Undefined symbols that only the C++ runtime defines.
  set(runtime_symbol "^(__cxa_|__gxx_personality|_ZSt.*__throw_|_Znw|_Zna|_Zdl|_Zda)")
  if(objects)
    execute_process(COMMAND ${NM} -u ${objects} OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err RESULT_VARIABLE nm_rc)
    if(NOT nm_rc EQUAL 0)
      message(FATAL_ERROR "runtime gate: ${NM} -u failed: ${nm_err}")
    endif()
    string(REPLACE "\n" ";" nm_lines "${nm_out}")
    list(LENGTH objects object_count)
    if(object_count EQUAL 1)
      list(GET objects 0 current)
    endif()
    foreach(line IN LISTS nm_lines)
      if(line MATCHES "^(.+):$")
        set(current "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^[ \t]*[Uw][ \t]+([^ \t]+)$")
        set(symbol "${CMAKE_MATCH_1}")
        if(symbol MATCHES "${runtime_symbol}")
          cmake_path(GET current FILENAME object_name)
          list(APPEND faults "${object_name} needs ${symbol}")
        endif()
      endif()
    endforeach()
  endif()

  # Archive members the linker took into the image.
  if(LINK_MAP)
    if(NOT EXISTS "${LINK_MAP}")
      message(FATAL_ERROR "runtime gate: no link map at ${LINK_MAP}")
    endif()
    file(STRINGS "${LINK_MAP}" map_lines)
    set(in_members FALSE)
    foreach(line IN LISTS map_lines)
      if(line MATCHES "^Archive member included")
        set(in_members TRUE)
      elseif(in_members AND line MATCHES "^(Discarded input sections|Memory Configuration|Allocating common symbols|Linker script and memory map)")
        break()
      elseif(in_members AND line MATCHES "^([^ \t][^(]*)\\(([^)]+)\\)")
        set(member "${CMAKE_MATCH_2}")
        cmake_path(GET CMAKE_MATCH_1 FILENAME archive)
        if(archive MATCHES "^lib(stdc\\+\\+|supc\\+\\+|gcc_eh|pthread|winpthread)\\.a$")
          list(APPEND faults "the image takes ${archive}(${member})")
        endif()
      endif()
    endforeach()
  endif()

  # The shared objects the .so asks the dynamic loader for.
  if(CHECK_NEEDED)
    execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE readelf_out RESULT_VARIABLE readelf_rc)
    if(NOT readelf_rc EQUAL 0)
      message(FATAL_ERROR "runtime gate: ${READELF} -d ${LIBRARY} failed")
    endif()
    string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" needed_entries "${readelf_out}")
    foreach(entry IN LISTS needed_entries)
      string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" needed "${entry}")
      if(needed MATCHES "^lib(stdc\\+\\+|m|gcc_s)\\.so")
        cmake_path(GET LIBRARY FILENAME library_name)
        list(APPEND faults "${library_name} needs ${needed}")
      endif()
    endforeach()
  endif()

  if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "\n  " listed)
    file(REMOVE "${LIBRARY}")
    message(FATAL_ERROR "runtime gate: the library needs the C++ runtime:\n  ${listed}\n"
      "(build its code without std::string, new/delete, exceptions and the throwing members of "
      "standard types; see cmake/runtime_gate.cmake)")
  endif()
  return()
endif()

option(TAVREL_RUNTIME_GATE "Fail the build when the library needs any part of the C++ runtime" ${PROJECT_IS_TOP_LEVEL})
set(TAVREL_RUNTIME_GATE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tavrel_runtime_gate target)
  if(NOT TAVREL_RUNTIME_GATE)
    return()
  endif()
  set(link_map ${CMAKE_CURRENT_BINARY_DIR}/${target}.link.map)
  target_link_options(${target} PRIVATE -Wl,-Map=${link_map})
  # The sanitizer runtimes, valgrind's debug builds and libFuzzer's clang builds need more
  # than the C library; only their objects are checked.
  if(NOT WIN32 AND NOT TAVREL_SANITIZE AND NOT TAVREL_VALGRIND AND NOT TAVREL_FUZZ)
    set(check_needed ON)
  else()
    set(check_needed OFF)
  endif()
  set(objects $<TARGET_OBJECTS:${target}>)
  foreach(library IN LISTS ARGN)
    list(APPEND objects $<TARGET_OBJECTS:${library}>)
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF} -DLIBRARY=$<TARGET_FILE:${target}>
      -DLINK_MAP=${link_map} -DCHECK_NEEDED=${check_needed} -P ${TAVREL_RUNTIME_GATE_SCRIPT} ${objects}
    COMMENT "Checking that ${target} needs no C++ runtime"
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()
