# Cross build for 64-bit Windows with Debian's mingw-w64 compilers.
#
# The posix thread model is the one with std::thread and std::mutex (the
# win32 model lacks them), so its compilers are named explicitly. Executables
# and DLLs link the compiler's run-time libraries statically and so depend on
# system DLLs only: they run on a bare Windows, or under wine, as they are.
#
# Only the mingw sysroot is searched for headers, libraries and packages, so
# that the build machine's own headers never leak into a Windows build; pass
# dependencies that live elsewhere by their exact folders (GTest_DIR,
# CONCURRENTQUEUE_INCLUDE_DIR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
