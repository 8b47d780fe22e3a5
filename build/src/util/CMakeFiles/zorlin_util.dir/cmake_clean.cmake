file(REMOVE_RECURSE
  "CMakeFiles/zorlin_util.dir/gofmt.cc.o"
  "CMakeFiles/zorlin_util.dir/gofmt.cc.o.d"
  "CMakeFiles/zorlin_util.dir/proc.cc.o"
  "CMakeFiles/zorlin_util.dir/proc.cc.o.d"
  "libzorlin_util.a"
  "libzorlin_util.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zorlin_util.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
