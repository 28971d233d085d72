# Third-party libraries of the Windows cross build, taken from the deps
# directory that scripts/build-windows-deps.sh prepares (TARNWICK_WINDOWS_DEPS,
# set by cmake/windows-toolchain.cmake). Included before any find_package.
if(NOT TARNWICK_WINDOWS_DEPS OR NOT EXISTS "${TARNWICK_WINDOWS_DEPS}/VERSIONS")
  message(FATAL_ERROR "Windows dependencies not found in '${TARNWICK_WINDOWS_DEPS}': "
                      "run scripts/build-windows-deps.sh (with the windows toolchain file)")
endif()
set(tarnwick_windows_prefix "${TARNWICK_WINDOWS_DEPS}/prefix")
file(STRINGS "${TARNWICK_WINDOWS_DEPS}/VERSIONS" tarnwick_windows_versions)
foreach(line IN LISTS tarnwick_windows_versions)
  message(STATUS "Windows dependency: ${line}")
endforeach()

# Boost::headers and Boost::url, from cmake/windows-boost/BoostConfig.cmake.
set(Boost_DIR "${CMAKE_CURRENT_LIST_DIR}/windows-boost" CACHE PATH "Boost package of the Windows build" FORCE)

# SQLite compiled in from the amalgamation; always optimised, also in Debug
# builds, since an unoptimised engine makes the tests crawl.
add_library(sqlite3_amalgamation STATIC "${TARNWICK_WINDOWS_DEPS}/sqlite/sqlite3.c")
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC "${TARNWICK_WINDOWS_DEPS}/sqlite")
target_compile_definitions(sqlite3_amalgamation PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(sqlite3_amalgamation PRIVATE -O2 -g0 -w)

# MariaDB Connector/C as a static library with its plugins linked in.
add_library(mariadb_static STATIC IMPORTED)
set_target_properties(mariadb_static PROPERTIES
  IMPORTED_LOCATION "${tarnwick_windows_prefix}/lib/mariadb/libmariadbclient.a"
  INTERFACE_INCLUDE_DIRECTORIES "${tarnwick_windows_prefix}/include/mariadb"
  INTERFACE_LINK_LIBRARIES "ws2_32;advapi32;kernel32;shlwapi;crypt32;secur32;bcrypt")
