# Installs the build into a fresh prefix and checks that the program is all that lands
# there: no test tool (test bridge, tour, fake home) may ship with a package.
# Usage: cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -P install_only_the_program.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}): ${out}${err}")
endif()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
file(REMOVE_RECURSE "${PREFIX}")
if(NOT installed STREQUAL "bin/velmora")
  message(FATAL_ERROR "the install holds [${installed}], not only bin/velmora")
endif()
message(STATUS "installed: ${installed}")
