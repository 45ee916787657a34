cmake_policy(VERSION 3.25)
# Build-time step of kx_ioc_generate: expands base.dbd and the IOC's .dbd files
# (DBDS, separated by |) into OUTPUT with base's dbdExpand.pl. Files given by
# path add their directory to the search path; bare names are searched there
# and in BASE_DBD_DIR.
string(REPLACE "|" ";" dbds "${DBDS}")
set(includes "")
set(names base.dbd)
foreach(dbd ${dbds})
  if(dbd MATCHES "/")
    get_filename_component(dir ${dbd} DIRECTORY)
    get_filename_component(name ${dbd} NAME)
    list(APPEND includes -I ${dir})
  else()
    set(name ${dbd})
  endif()
  if(NOT name IN_LIST names)
    list(APPEND names ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES includes)
# REMOVE_DUPLICATES also folds the repeated "-I"s: put them back.
set(args "")
foreach(item ${includes})
  if(NOT item STREQUAL "-I")
    list(APPEND args -I ${item})
  endif()
endforeach()
execute_process(COMMAND ${PERL} ${EXPAND} ${args} -I ${BASE_DBD_DIR} -o ${OUTPUT} ${names}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "dbdExpand.pl failed (${rc})")
endif()

# The expanded text as a C++ source, for an IOC that carries its own definition
# (EMBED names the file, SYMBOL the char array).
if(EMBED)
  file(READ ${OUTPUT} text)
  if(text MATCHES "\\)kxdbd\"")
    message(FATAL_ERROR "${OUTPUT} holds the embedding's delimiter")
  endif()
  file(WRITE ${EMBED}.tmp "// Generated from ${OUTPUT}.\nextern \"C\" const char ${SYMBOL}[] = R\"kxdbd(${text})kxdbd\";\n")
  file(RENAME ${EMBED}.tmp ${EMBED})
endif()
