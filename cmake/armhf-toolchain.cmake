# Cross build for the board's 32-bit ARM (Cortex-A7, armhf) with Debian's
# cross compiler, against the sysroot that scripts/armhf-sysroot makes.
# Programs of the build (tests, their test discovery) run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

if(NOT QRLO_ARMHF_SYSROOT)
  set(QRLO_ARMHF_SYSROOT "$ENV{QRLO_ARMHF_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${QRLO_ARMHF_SYSROOT}")
  message(FATAL_ERROR "QRLO_ARMHF_SYSROOT must name the armhf sysroot (scripts/armhf-sysroot prints it)")
endif()
set(QRLO_ARMHF_SYSROOT "${QRLO_ARMHF_SYSROOT}" CACHE PATH "The armhf sysroot")

set(CMAKE_SYSROOT "${QRLO_ARMHF_SYSROOT}")
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# -Wno-psabi: GCC's notes that an ABI of GCC 7.1 changed how some arguments
# are passed; everything here is built by one compiler.
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard -Wno-psabi")

set(CMAKE_FIND_ROOT_PATH "${QRLO_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: every absolute path the emulated program opens (its loader, its
# libraries) is looked up in the sysroot first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${QRLO_ARMHF_SYSROOT}")
