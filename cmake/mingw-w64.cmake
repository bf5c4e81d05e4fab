# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# threads flavour, which gives std::thread and std::mutex).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# SMARTCAM_WIN_PREFIX (cache or environment) names the prefix of the
# cross-built third-party libraries that scripts/windows-deps.sh makes.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT SMARTCAM_WIN_PREFIX AND DEFINED ENV{SMARTCAM_WIN_PREFIX})
  set(SMARTCAM_WIN_PREFIX $ENV{SMARTCAM_WIN_PREFIX})
endif()
set(SMARTCAM_WIN_PREFIX "${SMARTCAM_WIN_PREFIX}" CACHE PATH "Prefix of the cross-built third-party libraries")

# Libraries and headers come from the mingw sysroot and our prefix only,
# never from the build machine's own folders; programs (protoc) from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${SMARTCAM_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix's headers are named /prefix in what is built here (debug
# information, __FILE__ in their inline code), not by this machine's folder.
if(SMARTCAM_WIN_PREFIX)
  set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${SMARTCAM_WIN_PREFIX}=/prefix")
  set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=${SMARTCAM_WIN_PREFIX}=/prefix")
endif()

# Checks made with try_compile read this file again: hand them the prefix.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SMARTCAM_WIN_PREFIX)

# Reproducible outputs: archives without time stamps or owners, programs and
# DLLs without the link time in their headers.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
