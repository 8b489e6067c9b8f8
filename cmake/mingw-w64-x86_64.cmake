# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work), fully static, tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HOPLARK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HOPLARK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HOPLARK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${HOPLARK_MINGW}-windres)
set(CMAKE_AR ${HOPLARK_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${HOPLARK_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# Never let the host's /usr/include or libraries leak into the cross build.
set(CMAKE_FIND_ROOT_PATH /usr/${HOPLARK_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
