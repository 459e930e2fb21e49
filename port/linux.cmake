# The pause on Linux: the standard library's sleep; files opened without
# waiting for a writer.
target_sources(f5937_port PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clock_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_open_linux.cpp
)

# Port access on Linux: ioperm and the port instructions, else /dev/port.
add_library(f5937_port_linux STATIC
  ${CMAKE_CURRENT_LIST_DIR}/port_linux.cpp
)
target_link_libraries(f5937_port_linux PUBLIC f5937_port)
f5937_warnings(f5937_port_linux)

# The ANSI console of a Linux terminal, the standard streams at start-up, and
# the signal guard of a running job.
add_library(f5937_console_linux STATIC
  ${CMAKE_CURRENT_LIST_DIR}/console_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/std_streams_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/job_guard_linux.cpp
)
target_link_libraries(f5937_console_linux PUBLIC f5937_port)
f5937_warnings(f5937_console_linux)

# The start-up steps of the Linux program (driver_cleanup_stale, driver_open). Kept apart from the backend
# so that tests link the backend without the steps that ask for real access.
add_library(f5937_startup_linux OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/startup_linux.cpp
)
target_link_libraries(f5937_startup_linux PUBLIC f5937_port_linux)
f5937_warnings(f5937_startup_linux)

# The run lock of the programs on the real chip.
add_library(f5937_run_lock STATIC
  ${CMAKE_CURRENT_LIST_DIR}/run_lock_linux.cpp
)
target_link_libraries(f5937_run_lock PUBLIC f5937_port)
f5937_warnings(f5937_run_lock)
