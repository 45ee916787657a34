# Installation: the libraries, their public headers, kxioc, the example IOC
# scripts and a CMake package, so that another project can
#   find_package(KxAravis)  and link  KxAravis::kxaravis
# Layout under the prefix:
#   lib/                      libkxasyn.a libkxcore.a libkxgenicam.a libkxaravis.a
#                             libkxconsumers.a libkxioctools.a (kxplatform: the first
#                             two together)
#   include/kxaravis/         every public header, flat
#   bin/kxioc
#   dbd/                      kxasyn.dbd kxaravis.dbd kxconsumers.dbd kxioctools.dbd,
#                             kxAravisSupport.dbd (all together) and kxioc.dbd (kxioc's whole definition)
#   share/kxaravis/iocBoot/   the example scripts
#   share/kxaravis/db/        the driver's database templates (kx*.template), beside
#                             the scripts as in the source tree, so that their
#                             DB default ../../db finds them in both
#   lib/cmake/KxAravis/       KxAravisConfig.cmake, its version file, the targets,
#                             KxEpicsBase.cmake and KxDbdExpand.cmake
include(CMakePackageConfigHelpers)

set(KX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kxaravis)
set(KX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KxAravis)
set(KX_INSTALL_DBDDIR dbd)


set(kx_installed_libraries "")
foreach(lib kxasyn kxasyndev kxcore kxplatform kxgenicam kxaravis kxconsumers kxioctools)
  if(TARGET ${lib})
    # Consumers find every header in one directory, whatever the build tree's
    # include paths were.
    target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${KX_INSTALL_INCLUDEDIR}>)
    list(APPEND kx_installed_libraries ${lib})
  endif()
endforeach()

if(kx_installed_libraries)
  install(TARGETS ${kx_installed_libraries}
    EXPORT KxAravisTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET kxioc)
  install(TARGETS kxioc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES $<TARGET_PROPERTY:kxioc,KX_IOC_DBD_FILE> DESTINATION dbd)
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/platform/asyn/kxasyn.dbd
  ${PROJECT_SOURCE_DIR}/platform/asyn/devEpics/devAsyn.dbd
  ${PROJECT_SOURCE_DIR}/aravisApp/src/kxaravis.dbd
  ${PROJECT_SOURCE_DIR}/consumersApp/src/kxconsumers.dbd
  ${PROJECT_SOURCE_DIR}/iocApp/src/kxioctools.dbd
  ${PROJECT_SOURCE_DIR}/iocApp/src/kxAravisSupport.dbd
  DESTINATION dbd)

set(kx_public_headers "")
foreach(pattern platform/asyn/include/*.h platform/asyn/devEpics/*.h platform/kxcore/include/*.h GenICamApp/src/*.h aravisApp/src/*.h consumersApp/src/*.h iocApp/src/*.h)
  file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${pattern})
  list(APPEND kx_public_headers ${found})
endforeach()
# Implementation details of a layer stay out of the installed interface.
list(FILTER kx_public_headers EXCLUDE REGEX "(Private|Internal)\\.h$")
install(FILES ${kx_public_headers} DESTINATION ${KX_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/db/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kxaravis/db
  FILES_MATCHING PATTERN "*.template")

install(DIRECTORY ${PROJECT_SOURCE_DIR}/iocBoot/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kxaravis/iocBoot
  FILES_MATCHING PATTERN "*.cmd"
  PATTERN "out" EXCLUDE)

if(kx_installed_libraries)
  install(EXPORT KxAravisTargets
    NAMESPACE KxAravis::
    DESTINATION ${KX_INSTALL_CMAKEDIR})
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KxAravisConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KxAravisConfig.cmake
    INSTALL_DESTINATION ${KX_INSTALL_CMAKEDIR}
    PATH_VARS KX_INSTALL_INCLUDEDIR KX_INSTALL_DBDDIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/KxAravisConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/KxAravisConfig.cmake
    ${PROJECT_BINARY_DIR}/KxAravisConfigVersion.cmake
    ${CMAKE_CURRENT_LIST_DIR}/KxEpicsBase.cmake
    ${CMAKE_CURRENT_LIST_DIR}/KxDbdExpand.cmake
    DESTINATION ${KX_INSTALL_CMAKEDIR})
  # KxEpicsBase.cmake's compiler header for clang on a gcc-built base.
  install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/epics-compiler DESTINATION ${KX_INSTALL_CMAKEDIR})
endif()
