#!/bin/sh
# Installs every Debian package that building, running and testing kelvado needs.
# Safe to run again: apt-get skips what is already there.
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config git
nlohmann-json3-dev libcurl4-openssl-dev libasio-dev libbrotli-dev libpng-dev
libgtest-dev libgmock-dev libcpp-httplib-dev
libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev
xvfb xauth trayer openbox xdotool imagemagick x11-utils dbus-x11
fonts-noto-color-emoji"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# The page build needs Node.js 18 or newer with npm. Debian's own npm comes as a package of its
# own; a Node.js from elsewhere (NodeSource, nvm) brings its npm along, and Debian's npm package
# next to it would conflict with it. So Debian's pair comes in only when there is no npm at all.
if ! command -v npm >/dev/null 2>&1; then
  for p in nodejs npm; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
fi
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends $missing
