# The native side: the window "main" (GTK 3 + WebKitGTK 4.1), the page embedded from
# dist/, the command bridge, and (with the tests) the browser test bridge and the tour.
# Included by app/CMakeLists.txt.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
if(VELMORA_TESTS)
  pkg_check_modules(SOUP3 REQUIRED IMPORTED_TARGET libsoup-3.0)
endif()

set(NATIVE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/native)
# The updater (manifest, signatures, transfers, restart, hand-off to the main loop) has
# a folder of its own, with its tests and their test tools.
set(UPDATER_DIR ${NATIVE_DIR}/updater)

# --- Build settings -------------------------------------------------------------------
set(VELMORA_IDENTIFIER "app.velmora.Velmora" CACHE STRING "Reverse-domain identifier of the application")
# Left empty, the build has no update feed: it makes no network attempt, and the
# settings panel says updates are not set up. A release build sets its host (and its own
# key, below); the tests bring loopback feeds of their own.
set(VELMORA_UPDATER_ENDPOINT "" CACHE STRING
    "The update manifest's address: https://<host>/latest.json, or empty for a build without updates")
# The placeholder key was made with `minisign -G -W` and its secret key destroyed, so no
# update can be signed for it; a release build sets its own. The value is the base64 of
# the public key file (comment line and key line).
set(VELMORA_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkY5NUNDNkVBQTEyQjBGNApSV1Qwc0JLcWJzeVZidzJIV2FQNlRRb3I3ajRWQXoySndubVc3bkcrTW81SWxhU1kxTUY3N3lQRgo="
    CACHE STRING "Base64 of the minisign public key file that update packages are checked against")
option(VELMORA_DEV_SERVER "Load the page from the development server at http://localhost:5173 (never in a release build)" OFF)
set(VELMORA_DIST_DIR "${CMAKE_SOURCE_DIR}/dist" CACHE PATH "The page's build folder, embedded into the executable")

if(NOT VELMORA_UPDATER_ENDPOINT STREQUAL "" AND NOT VELMORA_UPDATER_ENDPOINT MATCHES "^https://[^/?#]+/latest\\.json$")
  message(FATAL_ERROR "VELMORA_UPDATER_ENDPOINT must be https://<host>/latest.json, not ${VELMORA_UPDATER_ENDPOINT}")
endif()
# Defined only in a build with a feed.
set(VELMORA_FEED_DEFINITION "")
if(NOT VELMORA_UPDATER_ENDPOINT STREQUAL "")
  set(VELMORA_FEED_DEFINITION VELMORA_UPDATER_ENDPOINT="${VELMORA_UPDATER_ENDPOINT}")
endif()
string(LENGTH "${VELMORA_UPDATER_PUBKEY}" _pubkey_length)
if(NOT _pubkey_length EQUAL 152)
  message(FATAL_ERROR "VELMORA_UPDATER_PUBKEY must be the 152-character base64 text of a minisign public key file")
endif()
if(VELMORA_DEV_SERVER AND CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  message(FATAL_ERROR "VELMORA_DEV_SERVER is for development builds only")
endif()

# --- The embedded page ----------------------------------------------------------------
add_executable(velmora_embed_assets ${NATIVE_DIR}/tools/embed_assets.cpp)
target_link_libraries(velmora_embed_assets PRIVATE PkgConfig::BROTLIENC)

# The page is a build step of its own when it is built into the default folder: it runs
# again only when one of its inputs changed (scripts/build-page.sh also runs npm ci only
# when the lock file changed). A page built elsewhere is embedded as found, its files
# globbed at build time since their names change with every page build.
file(GLOB_RECURSE VELMORA_PAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/src/*)
set(VELMORA_PAGE_INPUTS ${VELMORA_PAGE_SOURCES} ${CMAKE_SOURCE_DIR}/web/index.html
  ${CMAKE_SOURCE_DIR}/web/vite.config.js ${CMAKE_SOURCE_DIR}/web/package.json ${CMAKE_SOURCE_DIR}/web/package-lock.json)
find_program(NPM_PROGRAM npm)
if(NPM_PROGRAM AND VELMORA_DIST_DIR STREQUAL "${CMAKE_SOURCE_DIR}/dist")
  set(PAGE_STAMP ${CMAKE_CURRENT_BINARY_DIR}/page.stamp)
  add_custom_command(
    OUTPUT ${PAGE_STAMP} ${VELMORA_DIST_DIR}/index.html
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-page.sh
    COMMAND ${CMAKE_COMMAND} -E touch ${PAGE_STAMP}
    DEPENDS ${VELMORA_PAGE_INPUTS} ${CMAKE_SOURCE_DIR}/scripts/build-page.sh
    COMMENT "Building the page into ${VELMORA_DIST_DIR}"
    VERBATIM)
  add_custom_target(velmora_page DEPENDS ${PAGE_STAMP})
  set(EMBED_INPUTS ${PAGE_STAMP} ${VELMORA_DIST_DIR}/index.html)
else()
  file(GLOB_RECURSE EMBED_INPUTS CONFIGURE_DEPENDS ${VELMORA_DIST_DIR}/*)
  if(NOT EXISTS ${VELMORA_DIST_DIR}/index.html)
    message(WARNING "${VELMORA_DIST_DIR}/index.html not found: the executable will show a page saying the page "
                    "was not built. Build it with: bash scripts/build-page.sh")
  endif()
endif()
set(EMBEDDED_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${EMBEDDED_ASSETS_CPP}
  COMMAND velmora_embed_assets ${VELMORA_DIST_DIR} ${EMBEDDED_ASSETS_CPP}
  # The tool leaves an unchanged file alone; the step's own output must still be newer
  # than its inputs, or every build would embed again.
  COMMAND ${CMAKE_COMMAND} -E touch ${EMBEDDED_ASSETS_CPP}
  DEPENDS velmora_embed_assets ${EMBED_INPUTS}
  COMMENT "Embedding the page from ${VELMORA_DIST_DIR}"
  VERBATIM)

# --- GTK-free pieces: lookup, grant, bridge, logger, settings, context, updater --------
add_library(velmora_native_core STATIC
  ${NATIVE_DIR}/app_config.cpp
  ${NATIVE_DIR}/assets.cpp
  ${NATIVE_DIR}/bridge.cpp
  ${NATIVE_DIR}/close_guard.cpp
  ${NATIVE_DIR}/context.cpp
  ${NATIVE_DIR}/fast_gzip.cpp
  ${NATIVE_DIR}/grant.cpp
  ${NATIVE_DIR}/logging.cpp
  ${NATIVE_DIR}/result_store.cpp
  ${NATIVE_DIR}/window_size.cpp
  ${UPDATER_DIR}/minisign.cpp
  ${UPDATER_DIR}/process.cpp
  ${UPDATER_DIR}/update_manifest.cpp
  ${UPDATER_DIR}/updater.cpp)
target_include_directories(velmora_native_core PUBLIC ${NATIVE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(velmora_native_core PUBLIC stationeers_core spdlog::spdlog nlohmann_json::nlohmann_json
  PkgConfig::BROTLIDEC PkgConfig::SODIUM PkgConfig::CURL Threads::Threads)
target_compile_definitions(velmora_native_core PRIVATE
  VELMORA_IDENTIFIER="${VELMORA_IDENTIFIER}"
  ${VELMORA_FEED_DEFINITION}
  VELMORA_UPDATER_PUBKEY="${VELMORA_UPDATER_PUBKEY}"
  $<$<BOOL:${VELMORA_DEV_SERVER}>:VELMORA_DEV_URL="http://localhost:5173">)

add_library(velmora_embedded STATIC ${EMBEDDED_ASSETS_CPP})
target_link_libraries(velmora_embedded PUBLIC velmora_native_core)

# Work handed to the GLib main loop from the updater's thread.
add_library(velmora_main_loop STATIC ${UPDATER_DIR}/main_loop.cpp)
target_link_libraries(velmora_main_loop PUBLIC PkgConfig::GIO spdlog::spdlog)

# --- The program ----------------------------------------------------------------------
# The stream the window's scheme answers are read from.
add_library(velmora_body_stream STATIC ${NATIVE_DIR}/body_stream.cpp)
target_include_directories(velmora_body_stream PUBLIC ${NATIVE_DIR})
target_link_libraries(velmora_body_stream PUBLIC PkgConfig::GIO)

add_library(velmora_window STATIC ${NATIVE_DIR}/window.cpp)
target_link_libraries(velmora_window PUBLIC velmora_native_core velmora_body_stream PkgConfig::GTK3 PkgConfig::WEBKIT)

# Start-up and the event loop, shared by the program and the tour (which drives the same
# window through run()'s hook).
add_library(velmora_run STATIC ${NATIVE_DIR}/run.cpp)
target_link_libraries(velmora_run PUBLIC velmora_app velmora_embedded velmora_window velmora_main_loop)

add_executable(velmora ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(velmora PRIVATE velmora_run)
# The program is all that is installed: every test tool stays in the build folder.
install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT VELMORA_TESTS)
  return()
endif()

# --- Tests ----------------------------------------------------------------------------
# The browser test bridge: serves the page and the commands over HTTP to a plain browser.
add_executable(velmora_test_bridge ${NATIVE_DIR}/test_bridge.cpp)
target_link_libraries(velmora_test_bridge PRIVATE velmora_app velmora_embedded velmora_native_core velmora_main_loop
  PkgConfig::SOUP3)
# Writes a fake home folder with an installation and saves, for the window's smoke test
# and the browser scenarios.
add_executable(velmora_fake_home ${NATIVE_DIR}/tests/fake_home.cpp)
target_link_libraries(velmora_fake_home PRIVATE velmora_fixtures)
# Opens the real window on a tiny page that reads and writes local storage.
add_executable(velmora_storage_probe ${NATIVE_DIR}/tests/storage_probe.cpp)
target_link_libraries(velmora_storage_probe PRIVATE velmora_window PkgConfig::BROTLIENC)
# Writes a PNG of the whole X screen.
add_executable(velmora_screenshot ${NATIVE_DIR}/tests/screenshot.cpp)
target_link_libraries(velmora_screenshot PRIVATE PkgConfig::GTK3)
# The tour of the real window: a save and its tabs, a screenshot per step.
add_executable(velmora_tour ${NATIVE_DIR}/tests/tour.cpp)
# Xlib: the tour closes the window as a window manager does, by a WM_DELETE_WINDOW message.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(velmora_tour PRIVATE velmora_run nlohmann_json::nlohmann_json PkgConfig::X11)

# The updater's tests: a loopback HTTPS server with a test authority made on the spot,
# packages signed with minisign, and a probe program to install over a copy of itself.
add_library(velmora_test_support STATIC ${UPDATER_DIR}/tests/https_server.cpp ${UPDATER_DIR}/tests/test_signing.cpp)
target_include_directories(velmora_test_support PUBLIC ${UPDATER_DIR}/tests)
target_link_libraries(velmora_test_support PUBLIC PkgConfig::GIO PkgConfig::SODIUM Threads::Threads)
add_executable(velmora_update_probe_old ${UPDATER_DIR}/tests/update_probe.cpp ${UPDATER_DIR}/process.cpp)
target_include_directories(velmora_update_probe_old PRIVATE ${NATIVE_DIR})
target_compile_definitions(velmora_update_probe_old PRIVATE VELMORA_PROBE_VERSION="0.1.2")
add_executable(velmora_update_probe_new ${UPDATER_DIR}/tests/update_probe.cpp ${UPDATER_DIR}/process.cpp)
target_include_directories(velmora_update_probe_new PRIVATE ${NATIVE_DIR})
target_compile_definitions(velmora_update_probe_new PRIVATE VELMORA_PROBE_VERSION="0.1.3" VELMORA_PROBE_PADDING=300000)
# The other two kinds of program an update may be: linked statically and
# position-dependent (an ET_EXEC), and static-pie (an ET_DYN with no program
# interpreter, marked PIE in its dynamic section). Sanitizers cannot be linked
# statically, so these two leave them out.
foreach(kind static static-pie)
  string(REPLACE "-" "_" probe velmora_update_probe_${kind})
  add_executable(${probe} ${UPDATER_DIR}/tests/update_probe.cpp ${UPDATER_DIR}/process.cpp)
  target_include_directories(${probe} PRIVATE ${NATIVE_DIR})
  target_compile_definitions(${probe} PRIVATE VELMORA_PROBE_VERSION="0.1.3")
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${probe} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "sanitize")
      set_target_properties(${probe} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endforeach()
target_compile_options(velmora_update_probe_static PRIVATE -fno-pie)
target_link_options(velmora_update_probe_static PRIVATE -static -no-pie)
target_compile_options(velmora_update_probe_static_pie PRIVATE -fPIE)
target_link_options(velmora_update_probe_static_pie PRIVATE -static-pie)
# What must never be installed although it names a program interpreter: a shared library
# with a library name (libvelmora-probe.so.1), as the C library is.
add_library(velmora_update_probe_library SHARED ${UPDATER_DIR}/tests/update_probe_library.cpp)
set_target_properties(velmora_update_probe_library PROPERTIES OUTPUT_NAME velmora-probe SOVERSION 1)
# The browser scenario's update feed.
add_executable(velmora_test_feed ${UPDATER_DIR}/tests/test_feed.cpp)
target_link_libraries(velmora_test_feed PRIVATE velmora_test_support)

file(GLOB NATIVE_TESTS CONFIGURE_DEPENDS ${NATIVE_DIR}/*_test.cpp ${UPDATER_DIR}/*_test.cpp)
add_executable(native_tests ${NATIVE_TESTS})
target_link_libraries(native_tests PRIVATE velmora_embedded velmora_native_core velmora_body_stream velmora_test_support
  PkgConfig::BROTLIENC GTest::gtest GTest::gtest_main)
add_dependencies(native_tests velmora_update_probe_old velmora_update_probe_new velmora_update_probe_static
  velmora_update_probe_static_pie velmora_update_probe_library)
target_compile_definitions(native_tests PRIVATE VELMORA_DIST_DIR="${VELMORA_DIST_DIR}" ${VELMORA_FEED_DEFINITION}
  VELMORA_PROBE_OLD="$<TARGET_FILE:velmora_update_probe_old>"
  VELMORA_PROBE_NEW="$<TARGET_FILE:velmora_update_probe_new>"
  VELMORA_PROBE_STATIC="$<TARGET_FILE:velmora_update_probe_static>"
  VELMORA_PROBE_STATIC_PIE="$<TARGET_FILE:velmora_update_probe_static_pie>"
  VELMORA_PROBE_LIBRARY="$<TARGET_FILE:velmora_update_probe_library>")
# The updater's tests wait on loopback servers and child programs: one that never
# answers fails in time instead of holding CI.
gtest_discover_tests(native_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS native TIMEOUT 120)

add_test(NAME native_exit_101_without_display
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:velmora> -P ${NATIVE_DIR}/tests/exit_without_display.cmake)
set_tests_properties(native_exit_101_without_display PROPERTIES LABELS native)

add_test(NAME native_install_only_the_program
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-check
    -P ${NATIVE_DIR}/tests/install_only_the_program.cmake)
set_tests_properties(native_install_only_the_program PROPERTIES LABELS native)

# An unchanged page is not built again (a dry run of its step finds nothing to do).
if(TARGET velmora_page)
  add_test(NAME native_page_not_rebuilt_unchanged
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -P ${NATIVE_DIR}/tests/page_up_to_date.cmake)
  set_tests_properties(native_page_not_rebuilt_unchanged PROPERTIES LABELS native)
endif()

# The window tests' search of the window's logs for the page's console errors, on logs
# the test writes: no window, no display.
add_test(NAME native_page_console_errors COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/xvfb-lib_test.sh)
set_tests_properties(native_page_console_errors PROPERTIES LABELS native TIMEOUT 30)

find_program(XVFB_PROGRAM Xvfb)
find_program(XDPYINFO_PROGRAM xdpyinfo)
if(XVFB_PROGRAM AND XDPYINFO_PROGRAM)
  add_test(NAME native_window_smoke
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/smoke-window.sh
      $<TARGET_FILE:velmora> $<TARGET_FILE:velmora_fake_home> $<TARGET_FILE:velmora_screenshot>
      ${CMAKE_CURRENT_BINARY_DIR}/smoke $<TARGET_FILE:velmora_storage_probe>)
  # Each window test starts its own Xvfb, which picks a free display itself, so they run
  # side by side.
  set_tests_properties(native_window_smoke PROPERTIES LABELS "native;xvfb" TIMEOUT 180)
  # The tour at the default size and at the smallest the window allows; its screenshots
  # are CI's artefacts in build/artifacts/screenshots/<size>/.
  # With the game's own recipe files at hand, the recipe tabs show them, and a kit of 600
  # parts beside them for the Build list's long tables.
  # With the real Mars save, the list tabs are also shown on a real save's things.
  set(TOUR_HOME_OPTIONS "")
  if(EXISTS ${VELMORA_REALDATA}/Data/autolathe.xml)
    list(APPEND TOUR_HOME_OPTIONS --recipes-from ${VELMORA_REALDATA}/Data --long-kit 600)
  endif()
  if(EXISTS ${VELMORA_REALDATA}/saves/mars/world.xml)
    list(APPEND TOUR_HOME_OPTIONS --real-save "Mars Real" ${VELMORA_REALDATA}/saves/mars)
  endif()
  # The tour opens the real window, whose update check would reach a release build's
  # feed; it is the tour of a build without one, and checks that the panel says so.
  if(NOT VELMORA_UPDATER_ENDPOINT STREQUAL "")
    message(STATUS "A build with an update feed: the tour of the window is not registered")
    set(TOUR_SIZES "")
  else()
    set(TOUR_SIZES 1280x800 900x600)
  endif()
  foreach(size ${TOUR_SIZES})
    add_test(NAME native_tour_${size}
      COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tour.sh
        $<TARGET_FILE:velmora_tour> $<TARGET_FILE:velmora_fake_home> ${CMAKE_SOURCE_DIR}/web/tests/tour/steps.js
        ${size} ${CMAKE_BINARY_DIR}/artifacts/screenshots/${size} ${TOUR_HOME_OPTIONS})
    set_tests_properties(native_tour_${size} PROPERTIES LABELS "native;xvfb;tour" TIMEOUT 300)
  endforeach()
  # Closing the window as a window manager closes it, one run for each way the close can
  # end the program: its exit status and the save's bytes are checked after it.
  if(TOUR_SIZES)
    foreach(case pending none saving save-failed stuck stuck-saving crashed)
      string(REPLACE "-" "_" name native_close_${case})
      add_test(NAME ${name}
        COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tour-close.sh
          $<TARGET_FILE:velmora_tour> $<TARGET_FILE:velmora_fake_home> ${CMAKE_SOURCE_DIR}/web/tests/tour/steps.js
          ${case} ${CMAKE_BINARY_DIR}/artifacts/screenshots/close-${case})
      set_tests_properties(${name} PROPERTIES LABELS "native;xvfb;tour" TIMEOUT 180)
    endforeach()
  endif()
  # The same window on desktops whose text is scaled, by GDK_DPI_SCALE and by Xft.dpi (what
  # a desktop's text-scaling setting sets), at the smallest and at the default size: a
  # short set of steps (every tab reached, the list tables' first columns in sight).
  find_program(XRDB_PROGRAM xrdb)
  if(TOUR_SIZES AND XRDB_PROGRAM)
    foreach(scaling "dpi150;VELMORA_TOUR_DPI_SCALE=1.5" "xft120;VELMORA_TOUR_XFT_DPI=120")
      list(GET scaling 0 scaling_name)
      list(GET scaling 1 scaling_env)
      foreach(size ${TOUR_SIZES})
        set(name native_tour_${scaling_name}_${size})
        add_test(NAME ${name}
          COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tour.sh
            $<TARGET_FILE:velmora_tour> $<TARGET_FILE:velmora_fake_home> ${CMAKE_SOURCE_DIR}/web/tests/tour/steps.js
            ${size} ${CMAKE_BINARY_DIR}/artifacts/screenshots/${scaling_name}-${size} ${TOUR_HOME_OPTIONS})
        set_tests_properties(${name} PROPERTIES LABELS "native;xvfb;tour" TIMEOUT 300
          ENVIRONMENT "${scaling_env};VELMORA_TOUR_STEPS=scaled")
      endforeach()
    endforeach()
  elseif(TOUR_SIZES)
    message(STATUS "xrdb not found: the tours on a scaled desktop are not registered")
  endif()
else()
  message(STATUS "Xvfb or xdpyinfo not found: the window's smoke test is not registered")
endif()

# The browser scenarios: the real page against the real back end through the test bridge.
find_program(NODE_PROGRAM node)
file(GLOB WEB_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/tests/e2e/*.test.mjs)
if(NODE_PROGRAM AND WEB_E2E_TESTS)
  # One test per file, so ctest runs them side by side (each starts its own test bridge
  # over its own fake home, and its own browser).
  foreach(file ${WEB_E2E_TESTS})
    get_filename_component(name ${file} NAME_WE)
    add_test(NAME web_e2e_${name}
      COMMAND ${NODE_PROGRAM} --test ${file}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
    set_tests_properties(web_e2e_${name} PROPERTIES LABELS e2e TIMEOUT 300
      ENVIRONMENT "VELMORA_TEST_BRIDGE=$<TARGET_FILE:velmora_test_bridge>;VELMORA_FAKE_HOME=$<TARGET_FILE:velmora_fake_home>;VELMORA_REALDATA=${VELMORA_REALDATA};VELMORA_TEST_FEED=$<TARGET_FILE:velmora_test_feed>;VELMORA_PROBE_OLD=$<TARGET_FILE:velmora_update_probe_old>;VELMORA_PROBE_NEW=$<TARGET_FILE:velmora_update_probe_new>;TZ=UTC")
  endforeach()
endif()
