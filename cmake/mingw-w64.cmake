# Cross-building for Windows x64 with Debian's mingw-w64 (the POSIX-threads variant, for
# std::thread), linked statically so velnor-server.exe needs no DLL beside it.
# Tests run through Wine: CMAKE_CROSSCOMPILING_EMULATOR lets ctest and gtest_discover_tests
# start the .exe files (scripts/wine.sh sets up the prefix and environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# OpenSSL cross-built by scripts/setup-windows.sh (OPENSSL_MINGW_DIR may name another build of it).
if(DEFINED ENV{OPENSSL_MINGW_DIR})
  set(VELNOR_OPENSSL_MINGW_DIR $ENV{OPENSSL_MINGW_DIR})
else()
  set(VELNOR_OPENSSL_MINGW_DIR ${CMAKE_CURRENT_LIST_DIR}/../.cache/openssl-mingw64)
endif()
get_filename_component(VELNOR_OPENSSL_MINGW_DIR ${VELNOR_OPENSSL_MINGW_DIR} ABSOLUTE)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VELNOR_OPENSSL_MINGW_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Beast/Asio objects overflow the COFF section table without big-obj.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh)
