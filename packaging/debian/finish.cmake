# Run by cpack on the staged tree, before it makes the Debian package: what
# Debian's packaging tools do to an installed tree.  Binaries are stripped
# of their symbols and notes (dh_strip), the manual pages and the changelog
# compressed with gzip -9n (dh_compress; -n leaves out the time stamp, so
# the package is the same each time it is made).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT IS_DIRECTORY "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
  message(FATAL_ERROR "finish.cmake: no staged tree at ${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/*")
foreach(file ${files})
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    # A shared library keeps the symbols it exports (--strip-unneeded).
    if(file MATCHES "\\.so(\\.[0-9]+)*$")
      set(how --strip-unneeded)
    else()
      set(how --strip-all)
    endif()
    execute_process(COMMAND "${CPACK_ZW_STRIP}" ${how} --remove-section=.comment
                            --remove-section=.note "${file}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "finish.cmake: strip failed on ${file}")
    endif()
  endif()
endforeach()

file(GLOB pages "${root}${CPACK_ZW_MANDIR}/man*/*")
foreach(file ${pages} "${root}${CPACK_ZW_DOCDIR}/changelog")
  if(EXISTS "${file}")
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "finish.cmake: gzip failed on ${file}")
    endif()
  endif()
endforeach()
