# Reproducible builds: the same commit gives the same binaries wherever it is
# checked out and built. The debug information and __FILE__ would otherwise
# hold the absolute paths of the source and build trees; both become ".", so
# a debugger started in the source tree finds ./src/... The build tree's map
# comes last so that it wins for a build tree inside the source tree.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-ffile-prefix-map=/a=. CTL_CXX_HAS_FILE_PREFIX_MAP)
if(CTL_CXX_HAS_FILE_PREFIX_MAP)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
else()
  add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=. -fdebug-prefix-map=${PROJECT_BINARY_DIR}=.)
endif()
