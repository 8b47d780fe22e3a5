# The source revision shown by --version: the 40-hex commit id, regenerated on every build so a
# new commit never ships with a stale id. Outside a git checkout it stays all zeros.
set(ZORLIN_REVISION_HEADER ${CMAKE_BINARY_DIR}/generated/revision.h)
add_custom_target(zorlin_revision
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${ZORLIN_REVISION_HEADER}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteRevision.cmake
  BYPRODUCTS ${ZORLIN_REVISION_HEADER}
  COMMENT "Reading source revision")
