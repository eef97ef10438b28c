# Sourced by the build scripts: builds go through ccache when the machine has it (a compiler set in
# CMAKE_CXX_COMPILER_LAUNCHER is kept), and never need it.  Paths are hashed relative to the checkout, so
# a fresh clone elsewhere reuses what an earlier build of the same sources compiled.  The test programs'
# precompiled header needs ccache's leave to hash it by content rather than by its definitions and times.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
if [ "${CMAKE_CXX_COMPILER_LAUNCHER:-}" = ccache ]; then
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
    export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
fi
