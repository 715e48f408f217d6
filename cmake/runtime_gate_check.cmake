# The runtime gate's check of one library, run after its link by the function in
# runtime_gate.cmake (which says what it refuses and why):
#   cmake -DNM=nm -DREADELF=readelf -DOBJDUMP=objdump -DLIBRARY=FILE -DLINK_MAP=FILE
#         -DCHECK_NEEDED=posix|windows|OFF "-DOBJECTS=OBJECT;OBJECT;..." -P runtime_gate_check.cmake
# It fails, and removes LIBRARY so that the next build links and checks it again, when the
# objects, the link map, the .so's needed libraries or the DLL's imports show a part of the
# C++ runtime or any library beyond the C library (and KERNEL32 on Windows).

set(faults "")

# Undefined symbols that only the C++ runtime defines.
set(runtime_symbol "^(__cxa_|__gxx_personality|_ZSt.*__throw_|_Znw|_Zna|_Zdl|_Zda)")
if(OBJECTS)
  execute_process(COMMAND ${NM} -u ${OBJECTS} OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err RESULT_VARIABLE nm_rc)
  if(NOT nm_rc EQUAL 0)
    message(FATAL_ERROR "runtime gate: ${NM} -u failed: ${nm_err}")
  endif()
  string(REPLACE "\n" ";" nm_lines "${nm_out}")
  list(LENGTH OBJECTS object_count)
  if(object_count EQUAL 1)
    list(GET OBJECTS 0 current)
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

# What the image asks its loader for, one entry of TOOL's output per match of ENTRY, the
# name in its first group; a name that does not match ALLOWED (case aside) is a fault, said
# with VERB: on POSIX the .so's needed libraries, the C library and, where glibc keeps the
# stack canary in it (arm, aarch64, riscv64, ...), the dynamic loader; on Windows the DLL's
# imports, KERNEL32 and the C runtime, msvcrt.
function(check_dependencies tool option entry allowed verb)
  execute_process(COMMAND ${tool} ${option} ${LIBRARY} OUTPUT_VARIABLE tool_out RESULT_VARIABLE tool_rc)
  if(NOT tool_rc EQUAL 0)
    message(FATAL_ERROR "runtime gate: ${tool} ${option} ${LIBRARY} failed")
  endif()
  string(REGEX MATCHALL "${entry}" entries "${tool_out}")
  cmake_path(GET LIBRARY FILENAME library_name)
  foreach(found IN LISTS entries)
    string(REGEX REPLACE "${entry}" "\\1" name "${found}")
    string(TOLOWER "${name}" name_lower)
    if(NOT name_lower MATCHES "${allowed}")
      list(APPEND faults "${library_name} ${verb} ${name}")
    endif()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

if(CHECK_NEEDED STREQUAL "posix")
  check_dependencies(${READELF} -d "\\(NEEDED\\)[^[]*\\[([^]]+)\\]" "^(libc\\.so|ld-linux[^/]*\\.so|ld64\\.so)" needs)
elseif(CHECK_NEEDED STREQUAL "windows")
  check_dependencies(${OBJDUMP} -p "DLL Name: ([^ \t\r\n]+)" "^(kernel32|msvcrt)\\.dll$" imports)
endif()

if(faults)
  list(REMOVE_DUPLICATES faults)
  list(JOIN faults "\n  " listed)
  file(REMOVE "${LIBRARY}")
  message(FATAL_ERROR "runtime gate: the library needs the C++ runtime or a library beyond the C library:\n  ${listed}\n"
    "(build its code without std::string, new/delete, exceptions and the throwing members of "
    "standard types; see cmake/runtime_gate.cmake)")
endif()
