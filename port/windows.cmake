# The pause on Windows: Sleep, through the call table that tests replace
# (windows_calls.cpp, which the other Windows backends use as well).
target_sources(f5937_port PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clock_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_open_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_calls.cpp
)
target_link_libraries(f5937_port PUBLIC advapi32)

# The Windows backends: the port-access driver client, the driver's
# deployment as a kernel-driver service, the console and the run lock.
add_library(f5937_port_windows STATIC
  ${CMAKE_CURRENT_LIST_DIR}/port_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_image_path_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/std_streams_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_guard_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_lock_windows.cpp
)
target_link_libraries(f5937_port_windows PUBLIC f5937_port advapi32)
f5937_warnings(f5937_port_windows)
