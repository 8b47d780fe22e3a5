file(REMOVE_RECURSE
  "CMakeFiles/util_test.dir/gofmt_test.cc.o"
  "CMakeFiles/util_test.dir/gofmt_test.cc.o.d"
  "util_test"
  "util_test.pdb"
  "util_test[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/util_test.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
