# The build helpers of both builds: the Linux one (top-level CMakeLists.txt)
# and the Windows one (cmake/windows.cmake). Modules and programs are named
# and staged alike on both, in ${SMARTCAM_STAGE}, laid out like the
# installation folder.
set(SMARTCAM_STAGE ${CMAKE_BINARY_DIR}/stage)
set(SMARTCAM_FIXTURES ${CMAKE_BINARY_DIR}/fixtures)
file(MAKE_DIRECTORY ${SMARTCAM_STAGE}/plugins ${SMARTCAM_STAGE}/res/drawable/SmartCamera)

# The suffix of sources that hold one system's part of a piece of code.
if(WIN32)
  set(SMARTCAM_SYSTEM win)
else()
  set(SMARTCAM_SYSTEM posix)
endif()

# smartcam_module(target [OUTPUT_DIR dir] [OUTPUT_NAME name]): a shared
# library named like the Windows original, without the lib prefix: Name.so
# on Linux, Name.dll on Windows (its import library in <build>/lib).
function(smartcam_module target)
  cmake_parse_arguments(M "" "OUTPUT_DIR;OUTPUT_NAME" "" ${ARGN})
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR ${SMARTCAM_STAGE})
  endif()
  if(NOT M_OUTPUT_NAME)
    set(M_OUTPUT_NAME ${target})
  endif()
  if(WIN32)
    set_target_properties(${target} PROPERTIES
      PREFIX "" SUFFIX ".dll" IMPORT_PREFIX "" OUTPUT_NAME ${M_OUTPUT_NAME}
      RUNTIME_OUTPUT_DIRECTORY ${M_OUTPUT_DIR}
      ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  else()
    set_target_properties(${target} PROPERTIES
      PREFIX "" SUFFIX ".so" OUTPUT_NAME ${M_OUTPUT_NAME}
      LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT_DIR}
      BUILD_RPATH "$ORIGIN;${SMARTCAM_STAGE}")
  endif()
endfunction()

# Third-party noise that ThreadSanitizer cannot see into, for every
# executable of a ThreadSanitizer build (there is none on Windows).
function(smartcam_sanitizer_defaults target)
  if(SMARTCAM_SANITIZE STREQUAL "thread")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan_third_party.cpp)
  endif()
endfunction()

# A program of the installation, in the stage beside its modules.
function(smartcam_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${SMARTCAM_STAGE})
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN")
  endif()
  smartcam_sanitizer_defaults(${target})
endfunction()

# smartcam_system_sources(out dir): the .cpp files of dir that belong to
# this build: every one but those of the other system (<name>_posix.cpp,
# <name>_win.cpp).
function(smartcam_system_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources)
  foreach(file IN LISTS all)
    get_filename_component(name ${file} NAME_WE)
    if(name MATCHES "_(posix|win)$" AND NOT name MATCHES "_${SMARTCAM_SYSTEM}$")
      continue()
    endif()
    list(APPEND sources ${file})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# smartcam_draw_assets(GENERATOR cmd DEPENDS targets/files...): the target
# smartcam_assets, which draws the installation pictures and the frame-rate
# file into the stage with the generator of tools/make-assets (built for the
# machine that runs the build, whichever system the stage is for).
function(smartcam_draw_assets)
  cmake_parse_arguments(A "" "GENERATOR" "DEPENDS" ${ARGN})
  set(pictures ${SMARTCAM_STAGE}/res/drawable/SmartCamera)
  set(outputs ${pictures}/switch.png ${pictures}/yuzhi1.jpg ${pictures}/yuzhi2.jpg ${pictures}/yuzhi3.jpg
    ${SMARTCAM_STAGE}/plugins/FPSControl.xml)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${A_GENERATOR} ${SMARTCAM_STAGE}
    DEPENDS ${A_DEPENDS}
    COMMENT "Drawing the installation pictures"
    VERBATIM)
  add_custom_target(smartcam_assets ALL DEPENDS ${outputs})
endfunction()
