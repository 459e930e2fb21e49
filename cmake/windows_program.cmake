# The Windows program, cross-built with mingw-w64 (cmake/mingw-x64.cmake) from
# the same source tree: flash5937.exe, the test build flash5937-test.exe that
# carries the memory-port driver as its x64 image, and the Windows test
# programs. The native build configures this (cmake/windows.cmake) and hands
# in the driver images of the same build.

set(F5937_DRIVER_X86 "" CACHE FILEPATH "The x86 port-access driver image (resource 101)")
set(F5937_DRIVER_X64 "" CACHE FILEPATH "The x64 port-access driver image (resource 103)")
set(F5937_DRIVER_X64_MEMPORT "" CACHE FILEPATH "The x64 memory-port test image (resource 103 of the test build)")
foreach(image F5937_DRIVER_X86 F5937_DRIVER_X64 F5937_DRIVER_X64_MEMPORT)
  if(NOT ${image})
    message(FATAL_ERROR "${image} is not set: the Windows program is built by the native build (cmake/windows.cmake)")
  endif()
endforeach()

# printf-style formats as in C99 (%zu and the like), as on Linux, rather than
# the older runtime's own set; the message functions declare the same set to
# the compiler's format check.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

# The program runs alone: the C++ runtime and the thread library are linked in.
set(F5937_STATIC_LINK -static -static-libgcc -static-libstdc++)

add_subdirectory(port)
add_subdirectory(chip)
add_subdirectory(flash)
add_subdirectory(app)
# The simulated chip, for the test of the program's pauses.
add_subdirectory(sim)

# Compiles the program's resources (manifest, version record, the x86 image as
# 101 and the given x64 image as 103) and links them into target.
function(f5937_windows_resources target x64_image)
  set(F5937_MANIFEST ${PROJECT_SOURCE_DIR}/resources/flash5937.manifest)
  set(F5937_RESOURCE_X86 ${F5937_DRIVER_X86})
  set(F5937_RESOURCE_X64 ${x64_image})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/resources/flash5937.rc.in ${rc} @ONLY)
  add_custom_command(
    OUTPUT ${rc}.obj
    COMMAND ${CMAKE_RC_COMPILER} --target=pe-x86-64 -O coff -i ${rc} -o ${rc}.obj
    DEPENDS ${rc} ${F5937_MANIFEST} ${F5937_DRIVER_X86} ${x64_image}
    COMMENT "Resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${rc}.obj)
endfunction()

foreach(program flash5937 flash5937-test)
  add_executable(${program} app/main_windows.cpp)
  target_link_libraries(${program} PRIVATE f5937_app f5937_port_windows)
  target_link_options(${program} PRIVATE ${F5937_STATIC_LINK})
  f5937_warnings(${program})
endforeach()
f5937_windows_resources(flash5937 ${F5937_DRIVER_X64})
f5937_windows_resources(flash5937-test ${F5937_DRIVER_X64_MEMPORT})
# The test build registers its service with the absolute path that Wine's
# driver loader needs (the program's own form is tested in deploy_test).
target_sources(flash5937-test PRIVATE tests/win/driver_image_path_wine.cpp)

add_subdirectory(tests/win)
add_subdirectory(bench/windows)
