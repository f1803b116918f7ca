# Cross build for 64-bit Windows with mingw-w64 (the POSIX thread model, whose libstdc++ has
# std::thread and std::mutex). Test programs run under wine. OpenSSL is the one that
# scripts/setup --windows cross-builds: Z7_WINDOWS_OPENSSL names its folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(Z7_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${Z7_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${Z7_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${Z7_MINGW_TRIPLE}-windres)

# Libraries and headers come from the cross sysroot and the cross-built OpenSSL only; programs
# (the code generators of the build) from the build machine.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES Z7_WINDOWS_OPENSSL)
set(CMAKE_FIND_ROOT_PATH /usr/${Z7_MINGW_TRIPLE} ${Z7_WINDOWS_OPENSSL})
set(OPENSSL_ROOT_DIR ${Z7_WINDOWS_OPENSSL})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test discovery and ctest run the programs through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
