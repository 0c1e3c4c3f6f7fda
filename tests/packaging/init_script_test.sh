#!/bin/sh
# The service script against stubs of procd's functions: the calls it makes
# when the service starts, and the files it puts in place (defaults only
# where none exist, the status page always). Every path is in a scratch
# directory.
set -eu
script="$(cd "$(dirname "$0")/../.." && pwd)/packaging/openwrt/qrlo_fornel/files/qrlo_fornel.init"
scratch=$(mktemp -d /tmp/qrlo_init.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/share/defaults" "$scratch/share/www" "$scratch/etc"
printf 'default version' >"$scratch/share/defaults/version.json"
printf 'default calibration' >"$scratch/share/defaults/inverse_distance.json"
printf 'page' >"$scratch/share/www/index.html"
printf 'script' >"$scratch/share/www/qrlo.js"
printf 'the board own' >"$scratch/etc/version.json"

export QRLO_PROG=/usr/bin/qrlo_fornel QRLO_SHARE="$scratch/share" QRLO_ETC="$scratch/etc" QRLO_WWW="$scratch/www"
# shellcheck disable=SC2317  # the stubs are called by the sourced script
calls=$(
    procd_open_instance() { echo "procd_open_instance${*:+ $*}"; }
    procd_set_param() { echo "procd_set_param${*:+ $*}"; }
    procd_close_instance() { echo "procd_close_instance${*:+ $*}"; }
    # shellcheck source=/dev/null
    . "$script"
    echo "START=$START STOP=$STOP USE_PROCD=$USE_PROCD"
    start_service
)
expected="START=99 STOP=10 USE_PROCD=1
procd_open_instance qrlo_fornel
procd_set_param command /usr/bin/qrlo_fornel
procd_set_param respawn 3600 5 5
procd_set_param stdout 1
procd_set_param stderr 1
procd_close_instance"
failed=0
if [ "$calls" != "$expected" ]; then
    printf 'calls differ.\nexpected:\n%s\ngot:\n%s\n' "$expected" "$calls"
    failed=1
fi
check() {  # FILE CONTENT
    if [ "$(cat "$1" 2>/dev/null)" != "$2" ]; then
        echo "$1: expected '$2', got '$(cat "$1" 2>/dev/null)'"
        failed=1
    fi
}
check "$scratch/etc/version.json" "the board own"
check "$scratch/etc/inverse_distance.json" "default calibration"
check "$scratch/www/index.html" "page"
check "$scratch/www/qrlo.js" "script"
[ "$failed" -eq 0 ] && echo "init script: calls and files as expected"
exit "$failed"
