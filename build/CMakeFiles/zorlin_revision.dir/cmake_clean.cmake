file(REMOVE_RECURSE
  "CMakeFiles/zorlin_revision"
  "generated/revision.h"
)

# Per-language clean rules from dependency scanning.
foreach(lang )
  include(CMakeFiles/zorlin_revision.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
