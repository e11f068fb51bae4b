#!/usr/bin/env bash
# Installs the Debian packages this repository needs to build, test and run its
# demos. Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  cmake g++ ninja-build pkg-config clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  libboost-dev libssl-dev openssl libsqlite3-dev sqlite3 libarchive-dev libarchive-tools
  libcurl4-openssl-dev qt6-base-dev
  # XML documents of the machine (the web server's configuration, scheduled
  # tasks) and xmllint, which their tests read them with
  libpugixml-dev libxml2-utils
  # the form layer shows rich-edit files through an RTF to HTML converter
  unrtf
  # installer packages: the database and cabinet libraries, and tools that build and read packages
  libmsi-dev libgcab-dev msitools wixl gcab
  # a reader of Windows shortcut files (lnkinfo), the peer of the installer tests
  liblnk-utils
  # resource-only Windows images (version resources of the machine profiles) and a reader of them
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 libimage-exiftool-perl
  # the command-line optimizer: arguments, charts, runs across machines
  libcli11-dev qt6-charts-dev libqt6opengl6-dev openmpi-bin libopenmpi-dev
  # real protocol peers used by the network tests
  nginx libnginx-mod-rtmp libnginx-mod-stream tshark
  # an HTTP proxy in front of the download tests' web server
  tinyproxy
  # a virtual X display for screenshots of the setup's windows in a real window system
  xvfb xauth
  # 7-Zip: password-protected (AES) 7z web media blocks, which libarchive cannot decrypt
  7zip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
