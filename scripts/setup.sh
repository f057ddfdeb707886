#!/usr/bin/env bash
# Installs everything the build and the tests need, idempotently: the Debian packages listed
# under scripts/deps/*.apt and the npm packages pinned in package-lock.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mapfile -t pkgs < <(cat scripts/deps/*.apt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node 20 and npm come with the machine image; Debian's own are used only where they are missing.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  ${sudo_cmd:-} apt-get install -y -qq --no-install-recommends nodejs npm
fi

# better-sqlite3 (the service's database) is built here from its sources against the headers of the
# Node that runs it, so that no prebuilt binary or header tarball is downloaded.
node_dir=$(node -p 'require("path").resolve(process.execPath, "../..")')
if [ -f "$node_dir/include/node/node_api.h" ]; then
  export npm_config_nodedir="$node_dir"
  export npm_config_build_from_source=true
else
  echo "setup: no Node headers under $node_dir/include/node; node-gyp will want to download them" >&2
fi

if [ -f package-lock.json ]; then
  stamp=node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    # --prefer-offline: what the npm cache holds is not fetched again, so a machine without network
    # installs from its cache.
    npm ci --prefer-offline --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
