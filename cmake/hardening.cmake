# Hardening: ctl parses whatever the bus sends it, so its code is
# position-independent (address randomisation of the program itself), its
# stack frames are guarded, the fortified glibc calls check buffer sizes, and
# its GOT is read-only once it runs. Every flag is tried on the compiler at
# hand first: -fcf-protection exists on x86 only, -fstack-clash-protection not
# everywhere, and a cross toolchain may lack a static-PIE C library.
#
# Sets CTL_STATIC_LINK_OPTIONS: how to link the fully static ctl (-static-pie,
# or plain -static where the toolchain cannot link a static PIE).
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

# CMake takes CXXFLAGS and LDFLAGS from the environment at the first
# configure, but not CPPFLAGS: add those the compiler flags lack (debhelper
# already appends CPPFLAGS to CXXFLAGS; a plain `CPPFLAGS=... cmake` does not).
if(NOT DEFINED CACHE{CTL_CPPFLAGS})
  set(CTL_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING "Preprocessor flags (from CPPFLAGS at the first configure)")
endif()
separate_arguments(_cppflags UNIX_COMMAND "${CTL_CPPFLAGS}")
separate_arguments(_cxxflags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
foreach(flag IN LISTS _cppflags)
  if(NOT flag IN_LIST _cxxflags)
    add_compile_options(${flag})
  endif()
endforeach()

if(NOT CTL_HARDEN)
  set(CTL_STATIC_LINK_OPTIONS -static)
  return()
endif()

function(ctl_add_compile_option_if_supported flag)
  string(MAKE_C_IDENTIFIER "CTL_CXX_HAS${flag}" result)
  check_cxx_compiler_flag(${flag} ${result})
  if(${result})
    add_compile_options(${flag})
  endif()
endfunction()

add_compile_options(-fPIE)
ctl_add_compile_option_if_supported(-fstack-protector-strong)
ctl_add_compile_option_if_supported(-fstack-clash-protection)
ctl_add_compile_option_if_supported(-fcf-protection)

# Fortified calls need optimisation (glibc warns without it), and the
# sanitizers check those calls better themselves. A level given by the
# distribution's flags stands.
string(FIND "${CMAKE_CXX_FLAGS} ${CTL_CPPFLAGS}" "_FORTIFY_SOURCE" _fortify_given)
if(_fortify_given EQUAL -1 AND NOT CTL_SANITIZE AND NOT CTL_FUZZ)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

check_linker_flag(CXX "-Wl,-z,relro,-z,now" CTL_LD_HAS_RELRO_NOW)
if(CTL_LD_HAS_RELRO_NOW)
  add_link_options(-Wl,-z,relro,-z,now)
endif()

set(CMAKE_REQUIRED_FLAGS -fPIE)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" CTL_CAN_LINK_STATIC_PIE)
if(NOT CTL_CAN_LINK_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  message(WARNING "This toolchain cannot link a static PIE: ctl is linked -static, "
    "so its code is not position-independent at run time")
  set(CTL_STATIC_LINK_OPTIONS -static)
  return()
endif()
set(CTL_STATIC_LINK_OPTIONS -static-pie)

# A static PIE relocates itself at start-up: some 2,500 pointers in its data,
# nearly all of them the C and C++ libraries'. Dropping the unused sections
# removes a few hundred; packed relative relocations (DT_RELR, which glibc
# reads from 2.36 on) make the table about fifty times smaller and cheaper to
# walk. Figures in bench/results/link_options.md.
check_linker_flag(CXX "-Wl,--gc-sections" CTL_LD_HAS_GC_SECTIONS)
if(CTL_LD_HAS_GC_SECTIONS AND CTL_STATIC)
  add_compile_options(-ffunction-sections -fdata-sections)
  list(APPEND CTL_STATIC_LINK_OPTIONS -Wl,--gc-sections)
endif()
check_cxx_source_compiles("
#include <features.h>
#if !__GLIBC_PREREQ(2, 36)
#error no DT_RELR in static glibc before 2.36
#endif
int main() { return 0; }" CTL_GLIBC_HAS_RELR)
# A linker that does not know the option only warns (binutils 2.40 on arm64).
check_linker_flag(CXX "-Wl,--fatal-warnings,-z,pack-relative-relocs" CTL_LD_HAS_PACK_RELATIVE_RELOCS)
if(CTL_GLIBC_HAS_RELR AND CTL_LD_HAS_PACK_RELATIVE_RELOCS)
  list(APPEND CTL_STATIC_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
endif()
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
