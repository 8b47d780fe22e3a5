add_library(zorlin_wgctrl STATIC
  ${CMAKE_CURRENT_LIST_DIR}/keys.cc
  ${CMAKE_CURRENT_LIST_DIR}/kernel_mode.cc
  ${CMAKE_CURRENT_LIST_DIR}/wgctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/wgctrl_netlink.cc
  ${CMAKE_CURRENT_LIST_DIR}/wgctrl_uapi.cc)
target_link_libraries(zorlin_wgctrl PUBLIC zorlin_util PRIVATE PkgConfig::MNL OpenSSL::Crypto fmt::fmt)
