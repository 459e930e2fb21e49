# The Windows program, flash5937.exe: the same source tree cross-built with
# mingw-w64 into ${CMAKE_BINARY_DIR}/windows (cmake/windows_program.cmake),
# carrying the driver images of this build, and its tests under Wine.

find_program(F5937_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix)
find_program(F5937_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump)
if(NOT F5937_MINGW_CXX OR NOT F5937_MINGW_OBJDUMP)
  message(FATAL_ERROR "x86_64-w64-mingw32-g++-posix not found: run scripts/setup.sh")
endif()
if(NOT TARGET f5937_driver_images OR NOT F5937_DRIVER_X86 OR NOT F5937_DRIVER_X64 OR NOT F5937_DRIVER_X64_MEMPORT)
  message(FATAL_ERROR "the driver images (driver/CMakeLists.txt) are not defined")
endif()

include(ExternalProject)
set(F5937_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(f5937_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${F5937_WINDOWS_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-x64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DF5937_DRIVER_X86=${F5937_DRIVER_X86}
    -DF5937_DRIVER_X64=${F5937_DRIVER_X64}
    -DF5937_DRIVER_X64_MEMPORT=${F5937_DRIVER_X64_MEMPORT}
  # The cross build follows every change of the tree; it is incremental.
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  DEPENDS f5937_driver_images)

# ---- Tests ------------------------------------------------------------------
set(win_tests ${PROJECT_SOURCE_DIR}/tests/win)
set(win_bin ${F5937_WINDOWS_DIR}/tests/win)
set(win_logs ${CMAKE_BINARY_DIR}/windows-test-logs)
file(MAKE_DIRECTORY ${win_logs})
# The prefix is made by the driver's fixture wine_prefix (driver/CMakeLists.txt).
set(wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
set(run_wine bash ${win_tests}/run_wine.sh ${wine_prefix})

add_test(NAME win_imports
         COMMAND bash ${win_tests}/check_imports.sh ${F5937_MINGW_OBJDUMP}
                 ${F5937_WINDOWS_DIR}/flash5937.exe ${F5937_WINDOWS_DIR}/flash5937-test.exe)

set(manifest ${PROJECT_SOURCE_DIR}/resources/flash5937.manifest)
add_test(NAME win_resources
         COMMAND ${run_wine} ${win_logs}/resources.log ${win_bin}/resource_check.exe
                 ${F5937_WINDOWS_DIR}/flash5937.exe ${F5937_DRIVER_X86} ${F5937_DRIVER_X64} ${manifest})
add_test(NAME win_resources_test_build
         COMMAND ${run_wine} ${win_logs}/resources_test_build.log ${win_bin}/resource_check.exe
                 ${F5937_WINDOWS_DIR}/flash5937-test.exe ${F5937_DRIVER_X86} ${F5937_DRIVER_X64_MEMPORT} ${manifest})
add_test(NAME win_deploy
         COMMAND ${run_wine} ${win_logs}/deploy.log ${win_bin}/deploy_test.exe)
add_test(NAME win_backup
         COMMAND ${run_wine} ${win_logs}/backup.log ${win_bin}/backup_test.exe)
add_test(NAME win_job_guard
         COMMAND ${run_wine} ${win_logs}/job_guard.log --pty ${win_bin}/job_guard_test.exe)
add_test(NAME win_interrupted_run
         COMMAND ${run_wine} ${win_logs}/interrupted_run.log --pty ${win_bin}/interrupted_run_test.exe)
add_test(NAME win_std_streams
         COMMAND ${run_wine} ${win_logs}/std_streams.log ${win_bin}/std_streams_test.exe)
add_test(NAME win_pauses
         COMMAND ${run_wine} ${win_logs}/pauses.log ${win_bin}/pause_test.exe)
add_test(NAME win_console
         COMMAND ${run_wine} ${win_logs}/console.log --pty ${win_bin}/console_test.exe)
add_test(NAME win_end_to_end
         COMMAND bash ${win_tests}/end_to_end.sh ${wine_prefix} ${F5937_WINDOWS_DIR}/flash5937-test.exe
                 ${win_bin}/win_helper.exe ${F5937_DRIVER_X64_MEMPORT} ${win_logs}/end_to_end)
add_test(NAME win_options
         COMMAND bash ${win_tests}/options.sh ${wine_prefix} ${F5937_WINDOWS_DIR}/flash5937-test.exe
                 ${F5937_WINDOWS_DIR}/flash5937.exe ${win_bin}/win_helper.exe $<TARGET_FILE:flash5937-sim>
                 ${PROJECT_VERSION} ${win_logs}/options)
# The driver client's own cost per access over a stub DeviceIoControl: at
# most 100 ns beyond the call (bench/windows).
add_test(NAME win_port_client_cost
         COMMAND ${run_wine} ${win_logs}/port_client_cost.log
                 ${F5937_WINDOWS_DIR}/bench/windows/port_client_bench.exe 200000)
set_tests_properties(win_resources win_resources_test_build win_deploy win_backup win_job_guard win_interrupted_run
                     win_std_streams win_pauses win_console win_end_to_end win_options win_port_client_cost PROPERTIES
  FIXTURES_REQUIRED wine_prefix
  RESOURCE_LOCK wine_prefix
  TIMEOUT 180)
