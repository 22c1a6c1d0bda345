# Cross-builds the Windows DLL on Debian with mingw-w64 (64-bit, posix
# threads), and runs what it builds under Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DRAVLIN_WIN_DEPS=build-win/deps/prefix
#
# RAVLIN_WIN_DEPS is the prefix where scripts/windows-deps.sh installed SQLite,
# Expat and GoogleTest built for Windows; scripts/windows.sh does all of this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RAVLIN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVLIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVLIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVLIN_MINGW_TRIPLET}-windres)

# The cache keeps the prefix for try_compile and reconfiguration.
set(RAVLIN_WIN_DEPS "" CACHE PATH "Prefix of the libraries built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAVLIN_WIN_DEPS)

# Look for libraries and headers only in the toolchain's sysroot and in the
# prefix of the Windows builds, never among the host's own packages.
set(CMAKE_FIND_ROOT_PATH /usr/${RAVLIN_MINGW_TRIPLET})
if(RAVLIN_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${RAVLIN_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would describe the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "")

# A server has no mingw runtime DLLs: link the C and C++ runtimes and
# winpthreads into every image, so that only system DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Expat is the static library that windows-deps.sh builds; without this its
# header declares every function as imported from a DLL.
set(CMAKE_C_FLAGS_INIT "-DXML_STATIC")
set(CMAKE_CXX_FLAGS_INIT "-DXML_STATIC")

# Windows programs (tests, test hosts, gtest discovery) run under Wine, in a
# prefix of the build tree's own. The wrapper makes sure a wineserver is up
# with its standard streams detached before it starts the program.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)

# Tests of this tree share a Wine fixture (tests/win defines its setup and
# cleanup).
set(RAVLIN_TEST_PROPERTIES FIXTURES_REQUIRED wine)
