add_library(zorlin_tunnel_status STATIC
  ${CMAKE_CURRENT_LIST_DIR}/status.cc
  ${CMAKE_CURRENT_LIST_DIR}/ping.cc)
target_link_libraries(zorlin_tunnel_status PUBLIC zorlin_wgctrl zorlin_servicetunnel zorlin_log
                                                  zorlin_metrics_counters)
