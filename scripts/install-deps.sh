#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates iproute2
  clang lld libclang-rt-14-dev  # the test trees and the fuzzers
  libssl-dev libcurl4-openssl-dev libjson-c-dev libminiupnpc-dev libevent-dev
  libopus-dev libnanopb-dev nanopb libjerasure-dev libgf-complete-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libsdl2-dev libx11-dev libxcb1-dev libxcb-res0-dev libimgui-dev libstb-dev
  libavcodec-dev libavutil-dev libx264-dev libx265-dev libwslay-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libisal-dev  # benchmarks only: the erasure-code anchor beside our FEC repair
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers glslang-tools libshaderc-dev spirv-tools xvfb
  libxtst-dev openbox  # the browser window tests: clicks as the user's, and a small window manager
  glslang-dev libpng-dev libjpeg-dev
  chromium
  libsecret-1-dev gnome-keyring dbus-daemon libglib2.0-dev
  libplacebo-dev  # the post chain benchmark's reference scaler
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
