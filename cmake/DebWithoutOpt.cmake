# Run by CPack once it has made the .deb (CPACK_POST_BUILD_SCRIPTS in Package.cmake).
#
# CPack puts every parent folder of a shipped file into the package, /opt among them, so dpkg
# would count /opt as the package's own and try to remove it on purge ("directory '/opt' not
# empty so not removed"). /opt is the system's (base-files makes it; the preinst makes it where it
# is missing), so its entry is taken out of the package's data archive; /opt/zorlin and what is
# below it stay the package's.

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(work "${deb}.without-opt" ABSOLUTE)
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")

  execute_process(COMMAND ar t "${deb}" OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "data\\.tar(\\.[a-z0-9]+)?" data "${members}")
  if(NOT data)
    message(FATAL_ERROR "${deb}: no data archive among its members: ${members}")
  endif()
  set(suffix "${CMAKE_MATCH_1}")
  if(suffix STREQUAL ".gz")
    set(unpack gzip -d)
    set(pack gzip -n -9)
  elseif(suffix STREQUAL ".xz")
    set(unpack xz -d)
    set(pack xz)
  elseif(suffix STREQUAL ".zst")
    set(unpack zstd -q -d --rm)
    set(pack zstd -q --rm)
  elseif(suffix STREQUAL "")
    set(unpack "")
  else()
    message(FATAL_ERROR "${deb}: ${data} is compressed in a way this script does not know")
  endif()

  execute_process(COMMAND ar x "${deb}" "${data}" WORKING_DIRECTORY "${work}"
                  COMMAND_ERROR_IS_FATAL ANY)
  if(unpack)
    execute_process(COMMAND ${unpack} "${data}" WORKING_DIRECTORY "${work}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND tar -tf data.tar WORKING_DIRECTORY "${work}"
                  OUTPUT_VARIABLE entries COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n(\\./)?opt/?\n" "\n" kept "\n${entries}")
  string(REGEX REPLACE "^\n" "" kept "${kept}")
  if(NOT kept STREQUAL entries)
    # The archive is made again from its own entries, in their order, but for /opt's (GNU tar's
    # --delete misreads CPack's archive).
    file(WRITE "${work}/entries" "${kept}")
    file(MAKE_DIRECTORY "${work}/tree")
    execute_process(COMMAND tar -xpf ../data.tar WORKING_DIRECTORY "${work}/tree"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE "${work}/data.tar")
    execute_process(COMMAND tar -cf ../data.tar --no-recursion --owner=root:0
                            --group=root:0 --format=gnu -T ../entries
                    WORKING_DIRECTORY "${work}/tree" COMMAND_ERROR_IS_FATAL ANY)
    if(unpack)
      execute_process(COMMAND ${pack} data.tar WORKING_DIRECTORY "${work}"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
    # Replaced in place: dpkg wants debian-binary, the control archive, then the data archive.
    execute_process(COMMAND ar r "${deb}" "${data}" WORKING_DIRECTORY "${work}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${work}")
endforeach()
