#!/usr/bin/env bash
# Installs what the build and the tests need; quick when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config ninja-build clang-format
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libicu-dev nlohmann-json3-dev
  libsodium-dev libbrotli-dev libspng-dev libpulse-dev libsqlite3-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth trayer xdotool libx11-dev pulseaudio pulseaudio-utils sox minisign dbus-daemon
  fonts-dejavu-core xdg-utils openssl desktop-file-utils
)
# npm may come with a nodejs package of another origin; ask Debian only when it is missing.
if ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
# The keeper's end-to-end tests drive the kernel (kcmp) and play a leftover child in Python.
if ! command -v python3 >/dev/null; then packages+=(python3); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Bun for the test fixtures, from its npm package, kept inside the project.
bun_dir=.tools/bun
if [[ ! -x $bun_dir/bin/bun ]]; then
  echo "setup: installing bun into $bun_dir"
  rm -rf "$bun_dir/npm"
  mkdir -p "$bun_dir/npm" "$bun_dir/bin"
  (cd "$bun_dir/npm" && npm init -y >/dev/null &&
    npm install --no-audit --no-fund --ignore-scripts @oven/bun-linux-x64@1.2 >/dev/null)
  ln -sf "$PWD/$bun_dir/npm/node_modules/@oven/bun-linux-x64/bin/bun" "$bun_dir/bin/bun"
fi

# The end-to-end driver, pinned to the version that speaks to the web engine's Chromium.
e2e_dir=tests/e2e
if [[ -f $e2e_dir/package.json && ! -d $e2e_dir/node_modules/playwright-core ]]; then
  echo "setup: installing the e2e driver"
  (cd "$e2e_dir" && npm install --no-audit --no-fund >/dev/null)
fi
