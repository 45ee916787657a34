# Run by ctest: installs BUILD_DIR into a scratch prefix, checks the layout, then
# configures, builds and runs the consumer project against it, and builds and
# runs the site's IOC application with EPICS base's own make rules.
foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR SITE_IOC_DIR EPICS_BASE EPICS_HOST_ARCH NETNS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE RelWithDebInfo)
endif()
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

# run([IN dir] command...)
function(run)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  if(ARGV0 STREQUAL "IN")
    set(dir ${ARGV1})
    list(REMOVE_AT ARGN 0 1)
  endif()
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "${line} failed (${rc}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file
    bin/kxioc
    lib/libkxasyn.a lib/libkxcore.a lib/libkxgenicam.a lib/libkxaravis.a lib/libkxconsumers.a lib/libkxioctools.a
    dbd/kxasyn.dbd dbd/kxaravis.dbd dbd/kxconsumers.dbd dbd/kxioctools.dbd dbd/kxAravisSupport.dbd dbd/kxioc.dbd
    include/kxaravis/asynPortDriver.h include/kxaravis/KxGenICam.h include/kxaravis/KxAravis.h
    include/kxaravis/frameWriter.h
    share/kxaravis/iocBoot/iocAravis/st.cmd share/kxaravis/iocBoot/iocAravis/st-gige.cmd
    share/kxaravis/db/kxDetector.template share/kxaravis/db/kxGenICam.template
    share/kxaravis/db/kxAravis.template share/kxaravis/db/kxImage.template share/kxaravis/db/kxConsumer.template
    share/kxaravis/db/kxFeatureB.template share/kxaravis/db/kxFeatureC.template
    share/kxaravis/db/kxFeatureD.template share/kxaravis/db/kxFeatureE.template
    share/kxaravis/db/kxFeatureI.template share/kxaravis/db/kxFeatureS.template
    share/kxaravis/db/kxUserSet.template
    lib/cmake/KxAravis/KxAravisConfig.cmake lib/cmake/KxAravis/KxAravisConfigVersion.cmake
    lib/cmake/KxAravis/KxAravisTargets.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB private_headers ${prefix}/include/kxaravis/*Private.h ${prefix}/include/kxaravis/*Internal.h)
if(private_headers)
  message(FATAL_ERROR "implementation headers installed: ${private_headers}")
endif()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}
  -DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
if(NOT run_output MATCHES "consumer: port CONSUMER is up")
  message(FATAL_ERROR "consumer said:\n${run_output}")
endif()
# Its iocInit starts a Channel Access server: a namespace of its own keeps it
# off the network and off the port of any other test's IOC.
run(${NETNS} ${WORK_DIR}/consumer/consumer_ioc)
if(NOT run_output MATCHES "acquire: CIOC: 1 frame in .*consumer_ioc: every command ran")
  message(FATAL_ERROR "consumer_ioc said:\n${run_output}")
endif()

# The site's application: base's make rules expand its definition (base.dbd and
# the installed kxAravisSupport.dbd) and generate its registration.
set(site ${WORK_DIR}/siteIoc)
file(COPY ${SITE_IOC_DIR}/ DESTINATION ${site})
file(WRITE ${site}/configure/RELEASE.local "EPICS_BASE = ${EPICS_BASE}\nKXARAVIS = ${prefix}\n")
run(make -C ${site} -j2 EPICS_HOST_ARCH=${EPICS_HOST_ARCH} "CONSUMER_FLAGS=${CONSUMER_FLAGS}")
run(IN ${site} ${NETNS} ${site}/bin/${EPICS_HOST_ARCH}/siteioc st.cmd)
if(NOT run_output MATCHES "DBF_DOUBLE: +2\\.5.*acquire: SITE: 1 frame in .*frameSaveWait: SITE: .*: 1 of 1 frame written.*DBF_LONG: +1 = 0x1.*\nsiteioc: every command ran")
  message(FATAL_ERROR "siteioc said:\n${run_output}")
endif()
if(NOT EXISTS ${site}/frame_000001.tif)
  message(FATAL_ERROR "siteioc wrote no frame_000001.tif")
endif()
message(STATUS "installed package works: ${prefix}")
