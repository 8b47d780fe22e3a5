add_library(zorlin_wgctrl STATIC
  ${CMAKE_CURRENT_LIST_DIR}/kernel_mode.cc
  ${CMAKE_CURRENT_LIST_DIR}/wgctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/wgctrl_netlink.cc
  ${CMAKE_CURRENT_LIST_DIR}/wgctrl_uapi.cc)
# The client speaks the device's vocabulary (keys, endpoints, allowed IPs) from wg/.
target_link_libraries(zorlin_wgctrl PUBLIC zorlin_util zorlin_wg PRIVATE PkgConfig::MNL fmt::fmt)
