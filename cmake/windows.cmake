# Dependencies of the Windows cross build (see cmake/mingw-w64-x86_64.cmake). The header-only
# libraries are the build machine's Debian packages, seen through a folder of their own: the
# build machine's /usr/include also holds the C library's headers, which must not reach the
# cross compiler. GoogleTest is compiled from the sources that libgtest-dev ships; OpenSSL and
# simdjson come from scripts/windows-openssl and scripts/windows-simdjson.

set(Z7_PLATFORM windows)

set(Z7_HOST_HEADERS ${PROJECT_BINARY_DIR}/host_headers)
foreach(library IN ITEMS fmt nlohmann boost)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} missing: run scripts/setup --windows")
  endif()
  file(MAKE_DIRECTORY ${Z7_HOST_HEADERS})
  file(CREATE_LINK /usr/include/${library} ${Z7_HOST_HEADERS}/${library} SYMBOLIC)
endforeach()

add_library(z7_host_headers INTERFACE)
target_include_directories(z7_host_headers SYSTEM INTERFACE ${Z7_HOST_HEADERS})

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE z7_host_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE z7_host_headers)
add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE z7_host_headers)

# simdjson: Debian ships its header and a Linux library only; its single-header amalgamation
# comes from Debian's source package (scripts/windows-simdjson names the folder).
if(NOT EXISTS "${Z7_WINDOWS_SIMDJSON}/simdjson.cpp")
  message(FATAL_ERROR "Z7_WINDOWS_SIMDJSON must name the folder that scripts/windows-simdjson prints")
endif()
add_library(z7_simdjson STATIC ${Z7_WINDOWS_SIMDJSON}/simdjson.cpp)
target_include_directories(z7_simdjson SYSTEM PUBLIC ${Z7_WINDOWS_SIMDJSON})
# Third-party code: its warnings are not ours to fix.
set_property(TARGET z7_simdjson PROPERTY COMPILE_OPTIONS -w)
add_library(simdjson::simdjson ALIAS z7_simdjson)

find_package(Threads REQUIRED)
# Another OpenSSL folder (other options, another source) is searched afresh: FindOpenSSL keeps
# what it found in the cache.
if(NOT "${Z7_WINDOWS_OPENSSL}" STREQUAL "${Z7_OPENSSL_SEARCHED_IN}")
  foreach(found IN ITEMS OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY LIB_EAY SSL_EAY)
    unset(${found} CACHE)
  endforeach()
  set(Z7_OPENSSL_SEARCHED_IN "${Z7_WINDOWS_OPENSSL}" CACHE INTERNAL "")
endif()
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto needs the Windows libraries its code calls.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

# The POSIX descriptor calls of the shared code, spelt for the Windows C library.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/lib/base/posix_on_windows.h>")
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# Every program links libgcc and libstdc++ statically, so that wine (or Windows) needs no DLL
# beside the executable but the system's own.
add_link_options(-static)

if(Z7_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
  enable_testing()
endif()
