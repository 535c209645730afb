# Cross-compiling for 32-bit ARM Linux (armhf) with Debian's cross g++; tests run under qemu-arm-static.
#
# The ARM libraries come from VQ_ARM_SYSROOT: "/" (the default) means armhf packages installed with
# dpkg into the multiarch directories; scripts/cross-arm.sh instead unpacks them into a private folder,
# so that the host's own packages are never touched.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VQ_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VQ_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VQ_ARM_TRIPLET}-g++)
# g++ notes every by-value class argument whose ARM calling convention changed in GCC 7.1; nothing
# here links against code built by an older compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Toolchain files are read again for every try-compile; the environment carries the value there.
if(NOT DEFINED VQ_ARM_SYSROOT)
  if(DEFINED ENV{VQ_ARM_SYSROOT})
    set(VQ_ARM_SYSROOT "$ENV{VQ_ARM_SYSROOT}")
  else()
    set(VQ_ARM_SYSROOT /)
  endif()
endif()
set(ENV{VQ_ARM_SYSROOT} "${VQ_ARM_SYSROOT}")

# The cross C library first, then the ARM packages. Libraries, headers and CMake packages are looked
# for below these roots only, so nothing built for x86-64 can be picked up; programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VQ_ARM_TRIPLET} ${VQ_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (FindOpenSSL asks it for hints) must describe the ARM packages, not the host's.
if(VQ_ARM_SYSROOT STREQUAL "/")
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VQ_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR}
      "${VQ_ARM_SYSROOT}/usr/lib/${VQ_ARM_TRIPLET}/pkgconfig:${VQ_ARM_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VQ_ARM_SYSROOT}")
  # The compiler searches the multiarch header folder (OpenSSL's configuration.h lives there) only
  # below "/"; a private sysroot needs it named.
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${VQ_ARM_SYSROOT}/usr/include/${VQ_ARM_TRIPLET})
endif()

# CTest and gtest_discover_tests run every ARM executable through the emulator, with the cross C
# library as its root for the dynamic loader. OpenSSL looks for its provider modules (the legacy one
# holds single DES) where the ARM package installs them, which a private sysroot has moved.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static;-L;/usr/${VQ_ARM_TRIPLET})
if(NOT VQ_ARM_SYSROOT STREQUAL "/")
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR
       -E;OPENSSL_MODULES=${VQ_ARM_SYSROOT}/usr/lib/${VQ_ARM_TRIPLET}/ossl-modules)
endif()
