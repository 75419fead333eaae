# What both mingw-w64 toolchains share; BORVANE_MINGW_TRIPLET names the target.
set(CMAKE_C_COMPILER ${BORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BORVANE_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${BORVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Only the DLLs that Windows ships: the C++ and GCC runtimes and winpthread
# are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# CTest runs every test program, and discovers the tests, through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
