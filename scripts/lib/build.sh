# shellcheck shell=bash
# The one way the scripts configure and build a tree, sourced by them.
#   ConfigureAndBuild DIR [CMAKE-OPTION...] [-- TARGET...]
# configures the source tree (the repository holding this file) into DIR
# with the options given, then builds the targets named after "--" (every
# default target without them) on every core. Configure's chatter is
# dropped; its errors and the build's output are not. Returns cmake's
# failure status.

# The repository, found when this file is sourced: the caller may change
# folders before it builds.
BUILD_SH_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

ConfigureAndBuild() {
  local build=$1
  shift
  local cmake_options=() build_targets=()
  while [ "$#" -gt 0 ]; do
    if [ "$1" = "--" ]; then
      shift
      build_targets=("$@")
      break
    fi
    cmake_options+=("$1")
    shift
  done
  cmake -S "$BUILD_SH_REPO" -B "$build" "${cmake_options[@]}" >/dev/null || return
  if [ "${#build_targets[@]}" -gt 0 ]; then
    cmake --build "$build" -j"$(nproc)" --target "${build_targets[@]}"
  else
    cmake --build "$build" -j"$(nproc)"
  fi
}
