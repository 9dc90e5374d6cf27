# Cross build for 64-bit Windows with MinGW-w64 (GCC 12, posix threads).
# Static C++ runtime, libgcc and winpthread, so the program imports system
# DLLs only. OpenSSL and GoogleTest come from the prefixes that
# scripts/windows-deps.sh builds (TAVRO_CROSS_DEPS); the header-only
# libraries are set up by cmake/WindowsCrossDeps.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tavro_cross x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tavro_cross}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tavro_cross}-g++-posix)
set(CMAKE_RC_COMPILER ${tavro_cross}-windres)

if(NOT TAVRO_CROSS_DEPS)
  if(DEFINED ENV{TAVRO_CROSS_CACHE})
    set(TAVRO_CROSS_DEPS "$ENV{TAVRO_CROSS_CACHE}/mingw64")
  else()
    set(TAVRO_CROSS_DEPS /var/cache/tavro-cross/mingw64)
  endif()
endif()
set(TAVRO_CROSS_DEPS "${TAVRO_CROSS_DEPS}" CACHE PATH "prefixes of the MinGW-w64 OpenSSL and GoogleTest")
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRO_CROSS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${tavro_cross} ${TAVRO_CROSS_DEPS}/openssl ${TAVRO_CROSS_DEPS}/googletest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${TAVRO_CROSS_DEPS}/openssl)
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# GCC 12 reports a false -Wrestrict inside libstdc++'s string concatenation
# when building for this target (GCC bug 105329), which -Werror would turn
# into a failed build.
#
# libstdc++ 12 on this target has no futex, and its fallback for atomic
# waits can lose a wake-up (the notifier does not take the waiters'
# mutex). std::stop_callback waits that way for a callback still running
# on another thread, so a thread ending a stop-token wait could hang for
# good: seen as `up` never finishing its Ctrl+C under Wine.
# _GLIBCXX_USE_POSIX_SEMAPHORE makes std::binary_semaphore (what the stop
# callback waits on) a winpthreads semaphore, a Windows semaphore
# underneath, which loses nothing. It changes the semaphore's layout, so
# every C++ file of the build takes it.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict -D_GLIBCXX_USE_POSIX_SEMAPHORE=1")
