# Cross build for Windows x64 (10 and later) with Debian's mingw-w64
# compiler in its posix-threads flavour (g++-mingw-w64-x86-64-posix), whose
# C++ runtime has std::thread. The libraries come from Debian's mingw-w64
# packages under /usr/x86_64-w64-mingw32 and from NORVANE_DEPS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# std::binary_semaphore on sem_t rather than on the C++ library's atomic
# waiting, which without futexes (every Windows target) loses wake-ups in
# g++ 12: it reads the counter outside its mutex and then waits without
# reading it again. std::stop_callback's destructor waits on that semaphore
# while another thread runs the callback, so a watcher that is stopped, and
# every condition_variable_any wait on a stop_token, could hang for ever.
# The macro changes the layout of std::stop_callback: every translation unit
# of the tree, googletest's too, is compiled with it (src/sys/win32/
# semaphore_check.cc refuses a build without it).
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under Wine.
find_program(NORVANE_WINE64 wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NORVANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORVANE_WINE64})
endif()
