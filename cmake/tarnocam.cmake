# One static library per subsystem, sources picked up from the subsystem's folder tree.
find_package(Threads REQUIRED)

set(TARNOCAM_WARNINGS -Wall -Wextra)

function(tarnocam_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(tarnocam_${name} STATIC ${srcs})
  target_include_directories(tarnocam_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(tarnocam_${name} PRIVATE ${TARNOCAM_WARNINGS})
  target_link_libraries(tarnocam_${name} PUBLIC ${ARG_DEPENDS} Threads::Threads)
endfunction()
