#!/usr/bin/env bash
# Installs the Debian packages the build needs (and any named as arguments), only those that
# are missing.
# Never the unversioned libboost-dev: on Debian 12 that is Boost 1.74 and would replace 1.81.
set -euo pipefail
packages=(
  g++ make pkg-config ninja-build ccache
  libboost1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev libarchive-dev
  libgtest-dev libgmock-dev libicu-dev zlib1g-dev ca-certificates zip unzip
)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing Debian packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
