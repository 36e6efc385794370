#!/usr/bin/env bash
# The install and the Debian package, as a user and a developer meet them.
#   package_test.sh examples SOURCE_DIR BUILD_DIR
#       installs into a temporary prefix; every installed header resolves its includes; the
#       examples build against the prefix with find_package(Qvora), and one of them with
#       pkg-config; each runs headless for a few frames and its screenshot is checked.
#   package_test.sh deb SOURCE_DIR BUILD_DIR
#       builds the .deb files with CPack, checks them with lintian, extracts the runtime package
#       into a temporary root and runs the viewer from there: --help, --list-ports, and a replay
#       from an empty folder that draws the installed model. Every option of each program's
#       --help is in its manual page.
# Exits 77 (skipped) in a sanitizer build, whose libraries need the sanitizer runtime.
set -euo pipefail
mode=$1
source_dir=$(cd "$2" && pwd)
build_dir=$(cd "$3" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if grep -q '^QV_SANITIZE:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  echo "package test: skipped in a sanitizer build"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qvora-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
# The single-instance lock of this test's programs, apart from the other tests' viewers.
export QV_LOCK_DIR=$work/lock
mkdir -p "$QV_LOCK_DIR"
check_picture() { python3 "$here/check_picture.py" "$@"; }
fail() { echo "package test: $*" >&2; exit 1; }

# A one-second movie with a sound track: ffmpeg's colour bars and a tone.
make_movie() {
  ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i sine=frequency=440:sample_rate=44100 \
         -t 1 -c:v libtheora -q:v 6 -c:a libvorbis "$1"
}

examples() {
  local prefix=$work/prefix
  cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

  # Every installed header, included together, finds what it includes inside the prefix.
  (cd "$prefix/include/qvora" && find . -name '*.h' | sed 's|^\./\(.*\)|#include "\1"|') > "$work/all_headers.cpp"
  [ "$(wc -l < "$work/all_headers.cpp")" -gt 20 ] || fail "too few headers installed"
  ! grep -E '(Local|Private|Internal)\.h"$' "$work/all_headers.cpp" || fail "private headers installed"
  c++ -std=c++20 -fsyntax-only -I "$prefix/include/qvora" "$work/all_headers.cpp" ||
    fail "the installed headers do not compile on their own"

  # The examples as their own CMake project against the prefix.
  cmake -S "$source_dir/examples" -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log" || { cat "$work/configure.log"; fail "examples do not configure"; }
  cmake --build "$work/examples" -j 2 > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "examples do not build"; }
  ! grep -q 'warning:' "$work/build.log" || { cat "$work/build.log"; fail "the examples build with warnings"; }

  cd "$work/examples"
  ./demo2d --frames 12 --screenshot demo2d.ppm
  check_picture demo2d demo2d.ppm
  ./model_viewer "$prefix/share/qvora/3dtest.qm1" --frames 3 --screenshot front.ppm
  ./model_viewer "$prefix/share/qvora/3dtest.qm1" --yaw 120 --pitch 40 --frames 3 --screenshot turned.ppm
  check_picture model front.ppm turned.ppm
  if ./model_viewer "$work/none.qm1" --frames 3 2> missing.err; then fail "model_viewer drew a missing model"; fi
  grep -q "none.qm1 could not be loaded" missing.err || fail "model_viewer did not say the model is missing"
  make_movie "$work/movie.ogv"
  # Without a frame limit the player ends with the movie; its sound track sets the pace.
  ./movie_player "$work/movie.ogv" --screenshot movie.ppm > movie.out
  grep -Eq '^played to (9[0-9][0-9]|1[0-9]{3}) ms of 1000$' movie.out || fail "movie_player: $(cat movie.out)"
  check_picture movie movie.ppm

  # pkg-config gives what a build without CMake needs.
  local flags
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs qvora) || fail "pkg-config does not know qvora"
  # shellcheck disable=SC2086
  c++ -O1 -I "$source_dir/examples/common" "$source_dir/examples/demo2d/demo2d.cpp" $flags -o demo2d_pc ||
    fail "demo2d does not build with pkg-config's flags"
  ./demo2d_pc --frames 2
}

deb() {
  (cd "$build_dir" && cpack -G DEB -B "$work/deb" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
  local runtime dev
  runtime=$(ls "$work"/deb/qvora_*_amd64.deb)
  dev=$(ls "$work"/deb/qvora-dev_*_amd64.deb)
  dpkg-deb -f "$runtime" Depends | grep -q 'libsdl2-2.0-0' || fail "the runtime package does not depend on SDL2"
  dpkg-deb -c "$dev" > "$work/dev.contents"
  grep -q 'usr/lib/cmake/Qvora/QvoraConfig.cmake' "$work/dev.contents" || fail "the -dev package has no CMake package"
  if command -v lintian > /dev/null; then
    lintian --fail-on error "$runtime" "$dev" || fail "lintian found errors"
  fi

  local root=$work/root
  dpkg-deb -x "$runtime" "$root"
  local viewer=$root/usr/bin/qvora-viewer
  "$viewer" --help > "$work/help.txt"
  grep -q '^usage: ' "$work/help.txt" || fail "qvora-viewer --help printed no usage"
  "$viewer" --list-ports > "$work/ports.txt" || fail "qvora-viewer --list-ports failed"
  [ -s "$work/ports.txt" ] || fail "qvora-viewer --list-ports printed nothing"

  # Every option each program lists in its --help is in its manual page.
  local program page option
  for program in qvora-viewer qvora-devsim qvapack qm1conv; do
    page=$root/usr/share/man/man1/$program.1.gz
    [ -f "$page" ] || fail "no manual page for $program"
    for option in $("$root/usr/bin/$program" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
      zcat "$page" | sed 's/\\-/-/g' | grep -q -- "$option" || fail "the manual page of $program lacks $option"
    done
  done

  # A replay from an empty folder draws the model installed beside the program.
  printf '%s\n' 'qvora-viewer-recording 1' \
    '1000 CZS,  +9.786,  -3.821,  +9.810,+0.23736,+0.49247,+0.31441,+0.77607,10000,71\x0a' \
    '2000 CZS,  +9.798,  -4.675,  +9.810,+0.25748,+0.50787,+0.32632,+0.75451,10000,86\x0a' > "$work/session.rec"
  mkdir "$work/empty"
  (cd "$work/empty" && "$viewer" --replay "$work/session.rec" --speed 0 --stats --screenshot "$work/replay.ppm") \
    2> "$work/stats.txt" || { cat "$work/stats.txt"; fail "the replay failed"; }
  grep -qx "model file: $root/usr/share/qvora/3dtest.qm1" "$work/stats.txt" ||
    { cat "$work/stats.txt"; fail "the replay did not draw the installed model"; }
  check_picture model "$work/replay.ppm"
}

case "$mode" in
  examples) examples ;;
  deb) deb ;;
  *) fail "unknown mode $mode" ;;
esac
echo "package test: $mode passed"
