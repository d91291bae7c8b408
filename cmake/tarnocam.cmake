# One static library per subsystem, sources picked up from the subsystem's folder tree.
find_package(Threads REQUIRED)

# g++ 12 warns about members left to their default initialisers in C++20 designated
# initialisers, which is how this code base sets up its records.
set(TARNOCAM_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# The tone curves are generated at compile time (imaging/tables/tone_curves.cpp); clang's default
# constexpr step limit (about a million) is far below g++'s, and the bank needs some 30 million.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fconstexpr-steps=134217728)
endif()

# DRIVER marks driver code (imaging, sensors, minidriver, framework) and the platform layer under
# it: the build fails when one of its files includes a header of the virtual camera, the host
# side, the tool or the tests.
function(tarnocam_subsystem name)
  cmake_parse_arguments(ARG "DRIVER" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  # Included bodies (one per instruction set) are checked like the rest, never compiled alone.
  file(GLOB_RECURSE included CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.inc)
  # An anchor unit keeps a subsystem that is still headers-only a valid library.
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/tarnocam_${name}_anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "namespace { [[maybe_unused]] int anchor; }\n")
  endif()
  add_library(tarnocam_${name} STATIC ${srcs} ${anchor})
  target_include_directories(tarnocam_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(tarnocam_${name} PRIVATE ${TARNOCAM_WARNINGS})
  target_link_libraries(tarnocam_${name} PUBLIC ${ARG_DEPENDS} Threads::Threads)
  if(ARG_DRIVER)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/tarnocam_${name}_layering.stamp)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} "-DSOURCES=${srcs};${included}" -DSTAMP=${stamp} -DLIBRARY=tarnocam_${name}
              -P ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
      DEPENDS ${srcs} ${included} ${PROJECT_SOURCE_DIR}/cmake/check_layering.cmake
      COMMENT "Layering check of tarnocam_${name}"
      VERBATIM)
    add_custom_target(tarnocam_${name}_layering DEPENDS ${stamp})
    add_dependencies(tarnocam_${name} tarnocam_${name}_layering)
  endif()
endfunction()
