# CMake generated Testfile for 
# Source directory: /work/main/tests/unit/util
# Build directory: /work/main/build/tests/unit/util
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/tests/unit/util/util_test[1]_include.cmake")
