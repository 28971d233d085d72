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

# OpenSSL's static libraries under the names FindOpenSSL gives them on Linux,
# with the system libraries they call (the sockets of the BIO layer, the
# CryptoAPI seed source, the event log and message box of fatal errors).
set(tarnwick_windows_openssl "${TARNWICK_WINDOWS_DEPS}/openssl")
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${tarnwick_windows_openssl}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${tarnwick_windows_openssl}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32;gdi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${tarnwick_windows_openssl}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${tarnwick_windows_openssl}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
