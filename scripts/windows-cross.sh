#!/usr/bin/env bash
# Cross-builds the console for 64-bit Windows with Debian's mingw-w64 and packs it as a zip and
# an installer:
#   scripts/windows-cross.sh [--qt-only] [--no-smoke] [--screenshot]
# Qt (qtbase from Debian's source package, Qt Serial Port from the third-party folder beside the
# checkout) is built once into a cache outside the checkout and reused when present, so a new
# clone on this machine finds it. Then QCustomPlot and the console are built, dist/ is laid out
# (stripped) and zipped, the installer is made from the same folder with CPack's NSIS generator,
# the zip is smoke-tested under wine on a virtual X server, the installer is installed,
# started and uninstalled under wine, the zip's recorder records from the simulator under
# wine, and the zip's report evaluates a capture under wine as the native build does. Every input is checked before Qt's long build. --screenshot refreshes
# docs/screenshot-windows.png from the smoke test; otherwise its picture goes to build-win64/
# and the checkout stays as it was.
#
# Environment:
#   TARNEL_WIN_CACHE        cache folder (default /var/cache/tarnel_dovova)
#   TARNEL_WIN_QT           Qt install prefix (default $TARNEL_WIN_CACHE/win64-qt-5.15.8)
#   TARNEL_THIRD_PARTY      folder holding qtserialport-everywhere-src-5.15.8.tar.xz
#                           (default: third_party/ under the shared folder beside the checkout)
#   TARNEL_WIN_JOBS         parallel jobs (default: nproc)
#   TARNEL_KEEP_QT_BUILD=1  keep Qt's 1 GB build tree after installing it
#   TARNEL_WIN_SCREENSHOT   where the smoke test saves its screenshot (default
#                           build-win64/screenshot-windows.png; docs/screenshot-windows.png
#                           with --screenshot)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

qt_only=0
smoke=1
shot="${TARNEL_WIN_SCREENSHOT:-$root/build-win64/screenshot-windows.png}"
for a in "$@"; do
  case "$a" in
    --qt-only) qt_only=1 ;;
    --no-smoke) smoke=0 ;;
    --screenshot) shot="$root/docs/screenshot-windows.png" ;;
    *) echo "usage: $0 [--qt-only] [--no-smoke] [--screenshot]" >&2; exit 2 ;;
  esac
done

QT_VERSION=5.15.8
cache="${TARNEL_WIN_CACHE:-/var/cache/tarnel_dovova}"
qt="${TARNEL_WIN_QT:-$cache/win64-qt-$QT_VERSION}"
third_party="${TARNEL_THIRD_PARTY:-$(cd "$root/.." && pwd)/shared/third_party}"
jobs="${TARNEL_WIN_JOBS:-$(nproc)}"
triplet=x86_64-w64-mingw32
version=$(sed -n 's/^project(tarnel_dovova VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
times="$root/build-win64/stage-times.txt"
mkdir -p "$cache" "$root/build-win64"
: >"$times"

# Wall time of one stage, kept for the summary at the end.
stage() {
  local name="$1"; shift
  local t0=$SECONDS
  echo "== $name"
  "$@"
  printf '%-28s %4d s\n' "$name" $((SECONDS - t0)) | tee -a "$times"
}

install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

toolchain() {
  install_packages build-essential perl python3 cmake ninja-build pkg-config dpkg-dev xz-utils \
    ca-certificates zip unzip nsis \
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    mingw-w64-x86-64-dev
}

# The posix thread model (std::thread, std::mutex) lives in the -posix compilers; Qt's
# win32-g++ platform files call ${CROSS_COMPILE}g++, so a small folder of links names them that
# way without touching the system's alternatives.
make_toolbin() {
  local bin="$1" t
  mkdir -p "$bin"
  ln -sf "/usr/bin/$triplet-gcc-posix" "$bin/$triplet-gcc"
  ln -sf "/usr/bin/$triplet-g++-posix" "$bin/$triplet-g++"
  for t in ar ranlib windres strip objcopy objdump nm ld as dlltool; do
    ln -sf "/usr/bin/$triplet-$t" "$bin/$triplet-$t"
  done
}

# apt-get source through a source list and state of our own, leaving the system's apt alone.
apt_source() {
  local dir="$cache/apt"
  mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/etc/preferences.d" "$dir/src"
  local uri suite
  uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  uri="${uri:-http://deb.debian.org/debian}"
  suite=bookworm
  cat >"$dir/etc/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $suite-security main
LIST
  local opts=(-o "Dir::Etc::SourceList=$dir/etc/sources.list" -o "Dir::Etc::SourceParts=$dir/etc/empty.d"
    -o "Dir::Etc::PreferencesParts=$dir/etc/preferences.d" -o "Dir::State::Lists=$dir/lists"
    -o "Dir::Cache=$dir" -o "Dir::Cache::archives=$dir/archives"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
  mkdir -p "$dir/etc/empty.d"
  if [ ! -e "$dir/updated" ]; then
    apt-get "${opts[@]}" update
    touch "$dir/updated"
  fi
  (cd "$dir/src" && apt-get "${opts[@]}" source "$@")
}

qt_source_dir() { find "$cache/apt/src" -maxdepth 1 -type d -name "$1-*" | sort | tail -n 1; }

qt_configure() {
  if [ -z "$(qt_source_dir qtbase-opensource-src)" ]; then apt_source qtbase-opensource-src; fi
  local src; src=$(qt_source_dir qtbase-opensource-src)
  make_toolbin "$qt/toolbin"
  rm -rf "$cache/qtbase-build"
  mkdir -p "$cache/qtbase-build"
  cd "$cache/qtbase-build"
  "$src/configure" -prefix "$qt" -opensource -confirm-license -release -shared \
    -xplatform win32-g++ -device-option "CROSS_COMPILE=$qt/toolbin/$triplet-" \
    -nomake examples -nomake tests \
    -no-opengl -no-dbus -no-icu -no-vulkan -no-direct2d -no-freetype \
    -no-feature-network -no-feature-sql -no-feature-xml -no-feature-concurrent \
    -no-feature-tabletevent \
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz
  cd "$root"
}

qt_build() {
  nice -n 19 make -C "$cache/qtbase-build" -j"$jobs"
}

qt_install() {
  make -C "$cache/qtbase-build" install
  [ "${TARNEL_KEEP_QT_BUILD:-0}" = 1 ] || rm -rf "$cache/qtbase-build"
}

serialport_tarball="$third_party/qtserialport-everywhere-src-$QT_VERSION.tar.xz"
check_serialport_tarball() {
  local tarball="$serialport_tarball"
  [ -f "$tarball" ] || { echo "Qt Serial Port source not found: $tarball (set TARNEL_THIRD_PARTY)" >&2; exit 1; }
  echo "0868dc1fddf8324fa4cd466b5b7e5e95a93986d979618f9f3bf603c4ae1bec60  $tarball" | sha256sum -c -
}

serialport_build() {
  local tarball="$serialport_tarball"
  check_serialport_tarball
  rm -rf "$cache/qtserialport-build"
  mkdir -p "$cache/qtserialport-build"
  tar -xJf "$tarball" -C "$cache/qtserialport-build"
  local src="$cache/qtserialport-build/qtserialport-everywhere-src-$QT_VERSION"
  (cd "$src" && "$qt/bin/qmake" && nice -n 19 make -j"$jobs" && make install)
  rm -rf "$cache/qtserialport-build"
}

qt_stages() {
  if [ -f "$qt/.complete" ]; then
    echo "== Qt $QT_VERSION for Windows found in $qt; it was built in:"
    sed 's/^/   /' "$qt/build-times.txt" 2>/dev/null || true
    return
  fi
  # qtbase installed stays installed: a later failure does not cost its build again.
  if [ ! -f "$qt/.qtbase-installed" ]; then
    stage "Qt configure" qt_configure
    stage "Qt build" qt_build
    stage "Qt install" qt_install
    touch "$qt/.qtbase-installed"
  fi
  stage "Qt Serial Port" serialport_build
  qt_licences
  cp "$times" "$qt/build-times.txt"
  touch "$qt/.complete"
}

# The licences travel with the binaries; the source trees need not be kept.
qt_licences() {
  local src; src=$(qt_source_dir qtbase-opensource-src)
  mkdir -p "$qt/licenses"
  local f
  for f in LICENSE.LGPL3 LICENSE.GPL2 LICENSE.GPL3; do cp "$src/$f" "$qt/licenses/Qt.$f.txt"; done
}

qcustomplot_build() {
  [ -n "$(qt_source_dir qcustomplot)" ] || apt_source qcustomplot
  local src; src=$(qt_source_dir qcustomplot)
  cmake -S packaging/windows/qcustomplot -B build-win64/qcustomplot -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/packaging/windows/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQCP_SOURCE_DIR="$src" -DCMAKE_PREFIX_PATH="$qt" \
    -DCMAKE_INSTALL_PREFIX="$root/build-win64/qcustomplot-install" >/dev/null
  nice -n 19 cmake --build build-win64/qcustomplot -j"$jobs"
  cmake --install build-win64/qcustomplot >/dev/null
  cp "$src/GPL.txt" build-win64/qcustomplot-install/LICENSE.QCustomPlot.GPL3.txt
}

console_build() {
  cmake -S . -B build-win64/console -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/packaging/windows/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARNEL_BENCH=OFF -DTARNEL_WINE_SMOKE=ON \
    -DCMAKE_PREFIX_PATH="$qt;$root/build-win64/qcustomplot-install" >/dev/null
  nice -n 19 cmake --build build-win64/console -j"$jobs" | tee build-win64/console-build.log
  local warnings
  warnings=$(grep -c 'warning:' build-win64/console-build.log || true)
  echo "compiler warnings: $warnings"
}

# Every DLL a Windows binary names that is found in Qt or the mingw runtime; system DLLs
# (KERNEL32, USER32, ...) are not found there and stay out.
dll_closure() {
  local gcc_dir; gcc_dir=$(dirname "$("$triplet-g++-posix" -print-libgcc-file-name)")
  local search=("$qt/bin" "$gcc_dir" "/usr/$triplet/lib")
  local queue=("$@") seen=" " f name d
  while ((${#queue[@]})); do
    f="${queue[0]}"; queue=("${queue[@]:1}")
    for name in $("$triplet-objdump" -p "$f" | awk '/DLL Name:/ { print $3 }'); do
      case "$seen" in *" ${name,,} "*) continue ;; esac
      seen+="${name,,} "
      for d in "${search[@]}"; do
        if [ -f "$d/$name" ]; then echo "$d/$name"; queue+=("$d/$name"); break; fi
      done
    done
  done
}

dist_layout() {
  local name="tarnel_dovova-$version-win64"
  local out="dist/$name"
  rm -rf "$out" "dist/$name.zip"
  mkdir -p "$out/platforms" "$out/imageformats" "$out/styles" "$out/licenses"
  cp build-win64/console/tarnel_dovova.exe build-win64/console/encoder_capture.exe \
    build-win64/console/encoder_report.exe "$out/"
  cp -r build-win64/console/Images "$out/"
  cp "$qt/plugins/platforms/qwindows.dll" "$out/platforms/"
  cp "$qt/plugins/imageformats/qico.dll" "$qt/plugins/imageformats/qjpeg.dll" "$out/imageformats/"
  cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$out/styles/"
  local dll
  for dll in $(dll_closure "$out/tarnel_dovova.exe" "$out/encoder_capture.exe" \
                 "$out/encoder_report.exe" "$out"/platforms/*.dll \
                 "$out"/imageformats/*.dll "$out"/styles/*.dll); do
    cp "$dll" "$out/"
  done
  strip_dist "$out"
  cp "$qt"/licenses/* "$out/licenses/" 2>/dev/null || true
  cp build-win64/qcustomplot-install/LICENSE.QCustomPlot.GPL3.txt "$out/licenses/"
  # Notepad on older Windows shows a file with bare line feeds as one line.
  sed 's/\r*$/\r/' packaging/windows/README.txt >"$out/README.txt"
  (cd dist && zip -qr -X "$name.zip" "$name")
  check_zip "dist/$name.zip" "$name"
  echo "files in $out:"
  (cd "$out" && find . -type f | sort | sed 's/^/  /')
  ls -l "dist/$name.zip"
}

# The mingw runtime and the programs carry debug sections; what goes into the zip loses them
# (the unstripped programs stay in build-win64/console for debugging).
strip_dist() {
  local out="$1" f before after total_before=0 total_after=0
  echo "stripped (bytes before -> after):"
  while IFS= read -r f; do
    before=$(stat -c %s "$f")
    "$triplet-strip" --strip-unneeded "$f"
    after=$(stat -c %s "$f")
    total_before=$((total_before + before))
    total_after=$((total_after + after))
    printf '  %-36s %10d -> %10d\n' "${f#"$out"/}" "$before" "$after"
  done < <(find "$out" -type f \( -name '*.exe' -o -name '*.dll' \) | sort)
  printf '  %-36s %10d -> %10d\n' "all programs and DLLs" "$total_before" "$total_after"
}

# What a Windows operator unpacks: the three programs (the recorder and the report console
# programs), no debug sections, and a README.txt with Windows line endings.
check_zip() {
  local zip="$1" name="$2" listing f
  listing=$(unzip -Z1 "$zip")
  for f in tarnel_dovova.exe encoder_capture.exe encoder_report.exe README.txt platforms/qwindows.dll \
           Images/iconMorvane.ico; do
    grep -qx "$name/$f" <<<"$listing" || { echo "FAIL: $f missing from $zip"; exit 1; }
  done
  # Outputs are read whole: grep -q ending a pipe early would fail it under pipefail.
  local headers tool
  for tool in encoder_capture encoder_report; do
    headers=$("$triplet-objdump" -p "dist/$name/$tool.exe")
    grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" ||
      { echo "FAIL: $tool.exe is not a console program"; exit 1; }
  done
  for f in $(grep -Ei '\.(exe|dll)$' <<<"$listing"); do
    headers=$("$triplet-objdump" -h "dist/$f")
    if grep -q ' \.debug_' <<<"$headers"; then echo "FAIL: $f has debug sections"; exit 1; fi
  done
  local readme
  readme=$(unzip -p "$zip" "$name/README.txt")
  if grep -qv $'\r$' <<<"$readme"; then
    echo "FAIL: README.txt in the zip has lines without a carriage return"; exit 1
  fi
  echo "zip checked: the three programs (encoder_capture.exe and encoder_report.exe console programs), no debug sections, README.txt with CR LF"
}

installer() {
  local name="tarnel_dovova-$version-win64"
  rm -rf build-win64/installer "dist/$name-setup.exe"
  cmake -S packaging/windows/installer -B build-win64/installer -DTARNEL_DIST_DIR="$root/dist/$name" \
    -DTARNEL_VERSION="$version" >/dev/null
  (cd build-win64/installer && cpack >/dev/null)
  cp "build-win64/installer/out/$name-setup.exe" dist/
  ls -l "dist/$name-setup.exe"
}

# Every input of the later stages is checked, or fetched, before Qt's build, which takes most of
# an hour and removes its build tree: none may be found missing only after it.
check_inputs() {
  local f
  for f in packaging/windows/mingw-w64-x86_64.cmake packaging/windows/qcustomplot/CMakeLists.txt \
           packaging/windows/installer/CMakeLists.txt packaging/windows/README.txt \
           Images/iconMorvane.ico; do
    [ -f "$f" ] || { echo "missing from the checkout: $f" >&2; exit 1; }
  done
  if [ ! -f "$qt/.complete" ]; then
    check_serialport_tarball
    [ -n "$(qt_source_dir qtbase-opensource-src)" ] || apt_source qtbase-opensource-src
  fi
  [ -n "$(qt_source_dir qcustomplot)" ] || apt_source qcustomplot
  if [ "$smoke" = 1 ] && [ "$qt_only" = 0 ]; then
    # The tests under wine build the simulator natively and run wine on a virtual X server.
    scripts/deps.sh
    install_packages wine wine64 fonts-wine xvfb xauth xdotool x11-utils imagemagick
  fi
}

stage "toolchain" toolchain
stage "inputs" check_inputs
qt_stages
[ -d "$qt/licenses" ] || qt_licences
[ "$qt_only" = 1 ] && exit 0

stage "QCustomPlot" qcustomplot_build
stage "console" console_build
stage "dist and zip" dist_layout
stage "installer" installer
if [ "$smoke" = 1 ]; then
  stage "smoke test under wine" scripts/wine-smoke.sh "dist/tarnel_dovova-$version-win64" "$shot"
  stage "installer test under wine" scripts/wine-installer.sh "dist/tarnel_dovova-$version-win64-setup.exe"
  stage "recorder under wine" scripts/wine-capture.sh "dist/tarnel_dovova-$version-win64"
  stage "report under wine" scripts/wine-report.sh "dist/tarnel_dovova-$version-win64"
fi
echo "== packages"
ls -l "dist/tarnel_dovova-$version-win64.zip" "dist/tarnel_dovova-$version-win64-setup.exe"
echo "== wall times"
cat "$times"
