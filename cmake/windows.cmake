# The Windows build, chosen by the mingw-w64 toolchain file:
#   scripts/windows-deps.sh                      (the cross-built libraries)
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DSMARTCAM_WIN_PREFIX=<prefix printed by windows-deps.sh>
# It makes, from the same sources as the Linux build, SmartCamera.dll, the
# three effect libraries as DLLs with their models, and the Windows
# stand-ins of the host's libraries and host process (host/), staged
# in <build>/stage/ like the installation folder. Nothing of compat/ is in it:
# the plug-in calls the real Win32. tests/wine/ holds the tests that run it
# under Wine.
if(NOT SMARTCAM_WIN_PREFIX OR NOT EXISTS ${SMARTCAM_WIN_PREFIX}/.complete)
  message(FATAL_ERROR "SMARTCAM_WIN_PREFIX must name a prefix made by scripts/windows-deps.sh")
endif()
option(SMARTCAM_BUILD_TESTS "Build the tests that run under Wine" ON)

# Warnings are errors here: the Windows build is the one place where the real
# Win32 headers judge the sources.
add_compile_options(-Wall -Wextra -Werror)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
# Every module carries its own copy of the compiler's run-time, so none needs
# libstdc++, libgcc or libwinpthread DLLs beside it; symbols of static
# libraries are never exported (or every DLL would offer its own
# _Unwind_Resume).
add_link_options(-static -Wl,--exclude-libs,ALL)
# Reproducible binaries: two builds of one tree in two folders give the same
# bytes. File names in assertions and debug information are relative to the
# checkout, the build folder and the third-party prefix (the build folder's
# map comes last, so it wins where the build folder lies in the checkout),
# and the linker writes no time of the link.
add_compile_options(
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${SMARTCAM_WIN_PREFIX}=prefix
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_link_options(-Wl,--no-insert-timestamp)

find_package(Threads REQUIRED)
# OpenCV's dnn links the cross-built protobuf by its package target.
find_package(protobuf CONFIG REQUIRED)
set(OpenCV_STATIC ON)
set(OpenCV_DIR ${SMARTCAM_WIN_PREFIX}/lib/cmake/opencv4 CACHE PATH "")
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs videoio)
find_package(JPEG REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_package(tinyxml2 CONFIG REQUIRED)

# Header-only Debian packages the stand-ins use, reached through links to
# exactly their folders: the build machine's whole include folder would put
# glibc's headers in front of mingw's.
set(SMARTCAM_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${SMARTCAM_HOST_HEADERS})
foreach(dir nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (nlohmann-json3-dev, libcli11-dev)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${SMARTCAM_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/SmartcamHelpers.cmake)

# What the plug-in's build links as "the Win32 layer" on Linux is, here, the
# system's own import libraries.
add_library(win32compat INTERFACE)
target_link_libraries(win32compat INTERFACE wtsapi32 secur32 advapi32 shlwapi pathcch)

add_subdirectory(host)
add_subdirectory(src)
add_subdirectory(effects-libs)
add_subdirectory(host/assets)
# smartcamctl.exe: the Linux tool's commands over the real registry and pipe.
add_subdirectory(tools/smartcamctl)
# The camera filter driver stand-in, a kernel-mode driver Wine loads.
add_subdirectory(winedriver)

# The package's two parts (scripts/windows-package.sh installs each
# component and zips it). "product": the installation folder as the host's
# installer lays it out, the plug-in, its effect libraries and their files.
# "standins": what the demo needs beside it on a machine without the real
# host and driver: the host process and its libraries, the control tool and
# the driver (in driver/, installed as a kernel service, not loaded from the
# folder).
file(WRITE ${CMAKE_BINARY_DIR}/package-version.txt "${PROJECT_VERSION}\n")
install(FILES $<TARGET_FILE:SmartCamera> DESTINATION . COMPONENT product)
get_property(effect_targets GLOBAL PROPERTY SMARTCAM_EFFECT_TARGETS)
foreach(effect ${effect_targets})
  install(FILES $<TARGET_FILE:${effect}> DESTINATION plugins COMPONENT product)
endforeach()
install(FILES ${SMARTCAM_STAGE}/plugins/FPSControl.xml ${SMARTCAM_STAGE}/plugins/config_backgroud_replace.xml
  DESTINATION plugins COMPONENT product)
install(DIRECTORY ${SMARTCAM_STAGE}/plugins/models DESTINATION plugins COMPONENT product
  FILES_MATCHING PATTERN "*.onnx" PATTERN "NOTICE")
set(pictures ${SMARTCAM_STAGE}/res/drawable/SmartCamera)
install(FILES ${pictures}/switch.png ${pictures}/yuzhi1.jpg ${pictures}/yuzhi2.jpg ${pictures}/yuzhi3.jpg
  DESTINATION res/drawable/SmartCamera COMPONENT product)
foreach(standin smartcam-host smartcamctl OrvPluginsManager IPCMessage LogHelper KxFileUtil KxDataReport
    ProductAdaptMgr)
  install(FILES $<TARGET_FILE:${standin}> DESTINATION . COMPONENT standins)
endforeach()
install(FILES ${CAMERA_FILTER_SYS} DESTINATION driver COMPONENT standins)

if(SMARTCAM_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/wine)
endif()
