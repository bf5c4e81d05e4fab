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

# smartcam_version_resource(target file_name description APP|DLL|DRV
# [OUT var]): the Windows version resource of one module, from the project's
# version, linked into the target (or, with OUT, the compiled resource's
# path handed back for a module built without CMake's rules). windres runs
# by a rule of its own: the targets' compile options are the compiler's.
set(SMARTCAM_COMPANY "Kestrix")
set(SMARTCAM_PRODUCT "SmartCamera")
function(smartcam_version_resource target file_name description type)
  cmake_parse_arguments(R "" "OUT" "" ${ARGN})
  set(SMARTCAM_RC_NAME ${target})
  set(SMARTCAM_RC_FILENAME ${file_name})
  set(SMARTCAM_RC_DESCRIPTION ${description})
  set(SMARTCAM_RC_SUBTYPE 0)
  if(type STREQUAL "DRV")
    set(SMARTCAM_RC_FILETYPE VFT_DRV)
    set(SMARTCAM_RC_SUBTYPE VFT2_DRV_SYSTEM)
  else()
    set(SMARTCAM_RC_FILETYPE VFT_${type})
  endif()
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  set(res ${CMAKE_BINARY_DIR}/version/${target}.res.obj)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  add_custom_command(OUTPUT ${res}
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${rc} -o ${res}
    DEPENDS ${rc} ${PROJECT_SOURCE_DIR}/cmake/version.rc.in
    VERBATIM)
  if(R_OUT)
    set(${R_OUT} ${res} PARENT_SCOPE)
  else()
    set_source_files_properties(${res} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    target_sources(${target} PRIVATE ${res})
  endif()
endfunction()

# smartcam_module(target [OUTPUT_DIR dir] [OUTPUT_NAME name] [DESCRIPTION
# text]): a shared library named like the Windows original, without the lib
# prefix: Name.so on Linux, Name.dll on Windows (its import library in
# <build>/lib, its version resource from the project's version).
function(smartcam_module target)
  cmake_parse_arguments(M "" "OUTPUT_DIR;OUTPUT_NAME;DESCRIPTION" "" ${ARGN})
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR ${SMARTCAM_STAGE})
  endif()
  if(NOT M_OUTPUT_NAME)
    set(M_OUTPUT_NAME ${target})
  endif()
  if(NOT M_DESCRIPTION)
    set(M_DESCRIPTION ${M_OUTPUT_NAME})
  endif()
  if(WIN32)
    smartcam_version_resource(${target} ${M_OUTPUT_NAME}.dll "${M_DESCRIPTION}" DLL)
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

# smartcam_program(target [DESCRIPTION text]): a program of the
# installation, in the stage beside its modules.
function(smartcam_program target)
  cmake_parse_arguments(P "" "DESCRIPTION" "" ${ARGN})
  if(NOT P_DESCRIPTION)
    set(P_DESCRIPTION ${target})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${SMARTCAM_STAGE})
  if(WIN32)
    smartcam_version_resource(${target} ${target}.exe "${P_DESCRIPTION}" APP)
  else()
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
