# EPICS base as imported targets, and the generation of an IOC's database
# definition and registration source with base's own tools.
#
# EPICS_BASE (cache or environment; default: the prefix scripts/setup-epics-base.sh
# builds into) names the installation, EPICS_HOST_ARCH (default: the one
# directory under $EPICS_BASE/lib, else linux-x86_64) its architecture.
#
# Targets (shared libraries, each with the libraries it needs):
#   EPICS::Com       libCom; carries the include directories
#   EPICS::ca        Channel Access client
#   EPICS::dbCore    the IOC core: database, iocsh commands, CA server (rsrv)
#   EPICS::dbRecStd  the standard record types and soft device support
#   EPICS::pvData EPICS::pvAccess EPICS::pvAccessCA EPICS::pvAccessIOC
#   EPICS::nt EPICS::pvaClient EPICS::pvDatabase EPICS::qsrv
#                    the pvAccess modules, where the installation has them
#
# kx_ioc_dbd(target dbd...) adds database definition files to an IOC executable;
# kx_ioc_generate(target NAME name) makes `target` an IOC named `name`:
# it expands every .dbd given through kx_ioc_dbd (and base.dbd) into
# ${CMAKE_CURRENT_BINARY_DIR}/name.dbd with dbdExpand.pl, generates
# name_registerRecordDeviceDriver.cpp with registerRecordDeviceDriver.pl and
# compiles it into the target, together with the expanded text as the array
# `extern "C" const char name_dbdText[]` (an IOC may load its definition from
# there and need no file beside it). A .dbd given by a bare name is looked up in the
# directories of the other files and in $EPICS_BASE/dbd. Later kx_ioc_dbd calls,
# even from other directories, still reach the generated file, so a layer adds
# its own .dbd (and links its library) next to where it is built:
#   kx_ioc_dbd(kxioc qsrv.dbd PVAServerRegister.dbd)
#   target_link_libraries(kxioc PRIVATE EPICS::qsrv)
include_guard(GLOBAL)
set(KX_EPICS_BASE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

set(KX_EPICS_BASE_DEFAULT /opt/kx/epics-base-7.0.3.1)
if(NOT DEFINED EPICS_BASE)
  if(DEFINED ENV{EPICS_BASE} AND NOT "$ENV{EPICS_BASE}" STREQUAL "")
    set(EPICS_BASE "$ENV{EPICS_BASE}")
  else()
    set(EPICS_BASE ${KX_EPICS_BASE_DEFAULT})
  endif()
endif()
set(EPICS_BASE "${EPICS_BASE}" CACHE PATH "EPICS base installation")

if(NOT DEFINED EPICS_HOST_ARCH)
  if(DEFINED ENV{EPICS_HOST_ARCH} AND NOT "$ENV{EPICS_HOST_ARCH}" STREQUAL "")
    set(EPICS_HOST_ARCH "$ENV{EPICS_HOST_ARCH}")
  else()
    file(GLOB kx_arch_dirs LIST_DIRECTORIES true RELATIVE ${EPICS_BASE}/lib ${EPICS_BASE}/lib/*-*)
    list(FILTER kx_arch_dirs EXCLUDE REGEX "^(perl|pkgconfig)$")
    list(LENGTH kx_arch_dirs kx_arch_count)
    if(kx_arch_count EQUAL 1)
      set(EPICS_HOST_ARCH ${kx_arch_dirs})
    else()
      set(EPICS_HOST_ARCH linux-x86_64)
    endif()
  endif()
endif()
set(EPICS_HOST_ARCH "${EPICS_HOST_ARCH}" CACHE STRING "EPICS host architecture")

set(EPICS_BASE_LIB_DIR ${EPICS_BASE}/lib/${EPICS_HOST_ARCH})
set(EPICS_BASE_BIN_DIR ${EPICS_BASE}/bin/${EPICS_HOST_ARCH})
set(EPICS_BASE_DBD_DIR ${EPICS_BASE}/dbd)
if(NOT EXISTS ${EPICS_BASE}/include/epicsVersion.h OR NOT EXISTS ${EPICS_BASE_LIB_DIR}/libCom.so)
  message(FATAL_ERROR "No EPICS base at EPICS_BASE=${EPICS_BASE} (architecture ${EPICS_HOST_ARCH}): "
    "run scripts/setup.sh, or point EPICS_BASE at an EPICS 7 installation")
endif()

file(STRINGS ${EPICS_BASE}/include/epicsVersion.h kx_version_lines REGEX "#define EPICS_VERSION_SHORT")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" EPICS_BASE_VERSION "${kx_version_lines}")
if(EPICS_BASE_VERSION VERSION_LESS 7.0)
  message(FATAL_ERROR "EPICS base ${EPICS_BASE_VERSION} at ${EPICS_BASE}: EPICS 7 is needed")
endif()

find_package(Threads REQUIRED)
find_package(Perl REQUIRED)

# kx_epics_library(name [deps...]): EPICS::name from lib<name>.so, if present.
function(kx_epics_library name)
  set(file ${EPICS_BASE_LIB_DIR}/lib${name}.so)
  if(TARGET EPICS::${name} OR NOT EXISTS ${file})
    return()
  endif()
  add_library(EPICS::${name} SHARED IMPORTED GLOBAL)
  set_target_properties(EPICS::${name} PROPERTIES IMPORTED_LOCATION ${file} IMPORTED_NO_SONAME FALSE)
  set(deps "")
  foreach(dep ${ARGN})
    if(TARGET EPICS::${dep})
      list(APPEND deps EPICS::${dep})
    endif()
  endforeach()
  if(name STREQUAL "Com")
    # An installation holds the compiler headers of the compiler that built it.
    # A clang build of ours on a gcc-built base (the fuzz targets) takes our clang
    # compilerSpecific.h first and base's gcc headers for the rest, and links the
    # one constructor clang expects of libCom that such a base lacks.
    set(compiler_dirs ${EPICS_BASE}/include/compiler/gcc)
    set(clang_on_gcc FALSE)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      if(EXISTS ${EPICS_BASE}/include/compiler/clang/compilerSpecific.h)
        set(compiler_dirs ${EPICS_BASE}/include/compiler/clang)
      else()
        set(compiler_dirs ${KX_EPICS_BASE_CMAKE_DIR}/epics-compiler/clang ${EPICS_BASE}/include/compiler/gcc)
        set(clang_on_gcc TRUE)
      endif()
    endif()
    set(include_dirs ${EPICS_BASE}/include ${compiler_dirs} ${EPICS_BASE}/include/os/Linux)
    set(link_libraries Threads::Threads)
    if(clang_on_gcc)
      add_library(kx_epics_clang STATIC ${KX_EPICS_BASE_CMAKE_DIR}/epics-compiler/clang/epicsMutexDefault.cpp)
      target_include_directories(kx_epics_clang PRIVATE ${include_dirs})
      target_link_libraries(kx_epics_clang PRIVATE ${file})
      set_target_properties(kx_epics_clang PROPERTIES POSITION_INDEPENDENT_CODE ON)
      list(APPEND link_libraries kx_epics_clang)
    endif()
    set_target_properties(EPICS::Com PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${include_dirs}"
      INTERFACE_LINK_LIBRARIES "${link_libraries}")
  else()
    set_target_properties(EPICS::${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${deps}")
  endif()
endfunction()

kx_epics_library(Com)
kx_epics_library(ca Com)
kx_epics_library(dbCore ca Com)
kx_epics_library(dbRecStd dbCore ca Com)
kx_epics_library(pvData Com)
kx_epics_library(pvAccess pvData ca Com)
kx_epics_library(pvAccessCA pvAccess pvData ca Com)
kx_epics_library(pvAccessIOC pvAccess pvData dbCore ca Com)
kx_epics_library(nt pvData Com)
kx_epics_library(pvaClient pvAccess nt pvData Com)
kx_epics_library(pvDatabase pvAccess pvData Com)
kx_epics_library(qsrv pvAccessIOC pvAccess nt pvData dbRecStd dbCore ca Com)

set(EPICS_DBD_EXPAND ${EPICS_BASE_BIN_DIR}/dbdExpand.pl)
set(EPICS_REGISTER_RECORD_DEVICE_DRIVER ${EPICS_BASE_BIN_DIR}/registerRecordDeviceDriver.pl)

function(kx_ioc_dbd target)
  foreach(dbd ${ARGN})
    if(IS_ABSOLUTE ${dbd} OR EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dbd})
      get_filename_component(dbd ${dbd} ABSOLUTE)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY KX_IOC_DBD ${dbd})
  endforeach()
endfunction()

function(kx_ioc_generate target)
  cmake_parse_arguments(arg "" "NAME" "" ${ARGN})
  if(NOT arg_NAME)
    set(arg_NAME ${target})
  endif()
  set(out_dbd ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.dbd)
  set(out_text ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}_dbdText.cpp)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}_registerRecordDeviceDriver.cpp)
  set(dbds "$<TARGET_PROPERTY:${target},KX_IOC_DBD>")
  add_custom_command(OUTPUT ${out_dbd} ${out_text}
    COMMAND ${CMAKE_COMMAND} -DPERL=${PERL_EXECUTABLE} -DEXPAND=${EPICS_DBD_EXPAND}
      -DBASE_DBD_DIR=${EPICS_BASE_DBD_DIR} -DOUTPUT=${out_dbd} "-DDBDS=$<JOIN:${dbds},|>"
      -DEMBED=${out_text} -DSYMBOL=${arg_NAME}_dbdText
      -P ${KX_EPICS_BASE_CMAKE_DIR}/KxDbdExpand.cmake
    DEPENDS "$<FILTER:${dbds},INCLUDE,/>" ${KX_EPICS_BASE_CMAKE_DIR}/KxDbdExpand.cmake
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Expanding ${arg_NAME}.dbd")
  add_custom_command(OUTPUT ${out_cpp}
    COMMAND ${PERL_EXECUTABLE} ${EPICS_REGISTER_RECORD_DEVICE_DRIVER} -o ${out_cpp} ${out_dbd} ${arg_NAME}_registerRecordDeviceDriver
    DEPENDS ${out_dbd}
    VERBATIM
    COMMENT "Generating ${arg_NAME}_registerRecordDeviceDriver.cpp")
  target_sources(${target} PRIVATE ${out_cpp} ${out_text})
  target_link_libraries(${target} PRIVATE EPICS::dbRecStd EPICS::dbCore EPICS::ca EPICS::Com)
  set_target_properties(${target} PROPERTIES KX_IOC_DBD_FILE ${out_dbd})
endfunction()
