# Fails when a driver source includes a header of a layer above or beside the driver: the
# virtual camera (sim/), the application side (host/), the tool (tools/) or the tests.
# Run by the build (cmake -P) with SOURCES (a ;-list), STAMP and LIBRARY set.
set(bad "")
foreach(src IN LISTS SOURCES)
  if(src STREQUAL "")
    continue()
  endif()
  file(STRINGS "${src}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](\\.\\./)*(sim|host|tools|tests|support|bench)/")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND bad "\n  ${src}: ${line}")
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${LIBRARY} is driver code (or the platform under it) and never reaches up into the "
                      "virtual camera, the host side, the tool or the tests; "
                      "these includes break the layering:${bad}")
endif()
file(TOUCH "${STAMP}")
