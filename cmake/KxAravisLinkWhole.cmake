# kx_link_whole(target lib...): links `target` with every static library in the
# list whole, so that the linker keeps the registrars of their shell commands
# (iocInit, aravisConfig, acquire ...), which nothing references by name.
# CMake's LINK_LIBRARY:WHOLE_ARCHIVE cannot do this: the libraries also reach
# the target plainly through each other's usage requirements, and CMake refuses
# a library named both ways. So the archives are named once more between
# --whole-archive and --no-whole-archive; the plain mention after them adds
# nothing then. Used by the build for kxioc and by the installed package's
# kxaravis_link_ioc.
function(kx_link_whole target)
  target_link_libraries(${target} PRIVATE ${ARGN})
  set(archives "")
  foreach(lib ${ARGN})
    list(APPEND archives "$<TARGET_FILE:${lib}>")
  endforeach()
  target_link_options(${target} PRIVATE "LINKER:--whole-archive" ${archives} "LINKER:--no-whole-archive")
endfunction()
