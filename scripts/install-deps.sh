#!/bin/bash
# Installs every Debian package that building, running and testing rixd needs.
# Idempotent: when everything is already installed it only checks and returns.
set -euo pipefail

PACKAGES=(
    # tool chain
    build-essential cmake pkg-config git clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    # libraries of the daemon, its plug-ins and tools
    libjsoncpp-dev libmicrohttpd-dev libcurl4-openssl-dev libmosquitto-dev
    zlib1g-dev libzstd-dev libsdl2-dev
    libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
    libvlc-dev vlc-plugin-base vlc-plugin-video-output libgraphicsmagick++1-dev
    libgpiod-dev libusb-1.0-0-dev libdrm-dev libx11-dev
    # peers and tools used by the tests
    mosquitto mosquitto-clients ola tshark ffmpeg sox espeak-ng xvfb
    fonts-dejavu-core socat iproute2 ethtool curl python3 zstd openssl
    # a QR encoder and reader for the status display's Wi-Fi screen
    qrencode zbar-tools
    # external programs of the crash handler, and unzip for its tests
    gdb zip unzip procps
    # board probes of the hardware platform
    i2c-tools bzip2
    # a browser for the virtual display's event stream
    chromium chromium-driver python3-selenium
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
