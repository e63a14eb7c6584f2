#!/usr/bin/env bash
# Installs the Debian packages that building and testing vestara need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
    cmake g++ make pkg-config ca-certificates \
    libicu-dev libgtest-dev libgmock-dev libxlsxwriter-dev \
    python3 python3-openpyxl
