# The public header's version macros must name the project's version: a consumer that copies
# the header alone still learns which release it belongs to.
function(tavrel_check_header_version header)
  file(STRINGS ${header} lines REGEX "^#define TAVREL_HELPER_VERSION(_MAJOR|_MINOR|_PATCH)? ")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#define TAVREL_HELPER_VERSION(_MAJOR|_MINOR|_PATCH)? +(.+)$")
      set(found${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(expected "${PROJECT_VERSION_MAJOR}|${PROJECT_VERSION_MINOR}|${PROJECT_VERSION_PATCH}|\"${PROJECT_VERSION}\"")
  set(actual "${found_MAJOR}|${found_MINOR}|${found_PATCH}|${found}")
  if(NOT actual STREQUAL expected)
    string(REPLACE "|" " " expected "${expected}")
    string(REPLACE "|" " " actual "${actual}")
    message(FATAL_ERROR "${header} gives the version as ${actual} "
      "(major, minor, patch, text), but the project is ${expected}: change the two together")
  endif()
endfunction()
