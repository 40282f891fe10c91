# After a build, the page's build step must have nothing to do: a dry run of it (which
# prints what it would run without running it) may not mention the page's build script.
# Usage: cmake -DBUILD_DIR=<build> -P page_up_to_date.cmake
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target velmora_page -- -n
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the dry run failed (${status}): ${out}${err}")
endif()
if(out MATCHES "build-page\\.sh")
  message(FATAL_ERROR "the page would be built again although none of its inputs changed "
                      "(or they changed after the last build):\n${out}")
endif()
message(STATUS "the page's build step is up to date")
