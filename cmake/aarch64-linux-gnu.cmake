# Cross build for 64-bit ARM (Raspberry Pi OS / Debian 12 arm64) with Debian's crossbuild-essential-arm64 and the
# arm64 development packages installed through multiarch (dpkg --add-architecture arm64).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# Test programs run under qemu-user (qemu-aarch64-static), which CTest and gtest_discover_tests use as the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# FMA is part of the base AArch64 instruction set, so g++ fuses a * b + c wherever it can, even in ISO mode. The
# libraries and programs already say -ffp-contract=off (OrmelinHelpers.cmake); the tests too, here, so that an
# inline formula evaluated in a test (dsp::Magnitude) rounds as the library's copy of it does, as on x86-64, whose
# baseline has no FMA.
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")
# Headers and libraries of the target come from the multiarch directories; programs (protoc) from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
find_program(ORMELIN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ORMELIN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORMELIN_QEMU_AARCH64})
endif()
