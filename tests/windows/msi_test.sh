#!/usr/bin/env bash
# The Windows installer, from a built `windows` preset:
#  - scripts/windows-msi.sh without a certificate signs nothing; with a
#    throw-away self-signed certificate (PKCS#12, or PEM with an encrypted
#    key) it signs both programs and the package, and the signatures are
#    intact (checked against that certificate; a changed byte fails);
#  - under Wine, a silent install puts the program, the Start-menu shortcut,
#    the machine-wide tavro: keys and the uninstall entry in place; the
#    next version's package replaces it and an older one is refused; a
#    silent uninstall ends running copies (`up` and the desktop application
#    gracefully, one that ignores the request by force after the grace
#    period), runs `tavro-client down` (which undoes a journal a
#    crashed run left) and leaves nothing behind.
#
#   bash tests/windows/msi_test.sh BUILD_DIR
#
# Runs in the build's Wine prefix, inside scripts/wine-session.sh start/stop,
# under a display for the running copies' windows (scripts/windows-test.sh
# does all three). No network is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: msi_test.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A certificate configured for releases must not reach this test.
unset TAVRO_SIGN_PKCS12 TAVRO_SIGN_CERT TAVRO_SIGN_KEY TAVRO_SIGN_PASSWORD TAVRO_SIGN_TIMESTAMP_URL

failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failed=1; fi
}
unsigned() {
  local out
  out=$(osslsigncode verify -in "$1" 2>&1 || true)
  grep -Eq "No signature found|has no signature" <<<"$out"
}
# signed FILE: the signature verifies against the test certificate, and the
# digest it carries (of a program, or of a package's contents) is the file's.
signed() {
  local out kind
  out=$(osslsigncode verify -CAfile "$tmp/cert.pem" -in "$1" 2>&1) || return 1
  grep -q "Signature verification: ok" <<<"$out" || return 1
  kind=$(sed -n 's/^Current \(message digest\|DigitalSignature\) *:.*/\1/p' <<<"$out")
  [ -n "$kind" ] &&
    [ "$(sed -n "s/^Current $kind *: *//p" <<<"$out")" = "$(sed -n "s/^Calculated $kind *: *//p" <<<"$out")" ]
}
not_signed_intact() { ! signed "$1"; }
# logged FILE COMMAND...: runs the command with its output in FILE.
logged() {
  local file=$1
  shift
  "$@" >"$file" 2>&1 </dev/null
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name="tavro-client-$version-x64.msi"

# --- Signing ---------------------------------------------------------------
mkdir "$tmp/plain" "$tmp/newer"
bash "$root/scripts/windows-msi.sh" "$build" "$tmp/plain" >"$tmp/plain.log"
check "no certificate: package unsigned" unsigned "$tmp/plain/$name"
check "no certificate: program unsigned" unsigned "$tmp/plain/msi/tavro-client.exe"

password=throwaway-$$
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tavro test signing" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
openssl pkcs12 -export -in "$tmp/cert.pem" -inkey "$tmp/key.pem" -out "$tmp/cert.p12" -passout "pass:$password"
openssl pkey -in "$tmp/key.pem" -aes256 -passout "pass:$password" -out "$tmp/key-enc.pem"

for form in pkcs12 pem; do
  mkdir "$tmp/$form"
  if [ "$form" = pkcs12 ]; then
    TAVRO_SIGN_PKCS12="$tmp/cert.p12" TAVRO_SIGN_PASSWORD="$password" \
      bash "$root/scripts/windows-msi.sh" "$build" "$tmp/$form" >"$tmp/$form.log"
  else
    TAVRO_SIGN_CERT="$tmp/cert.pem" TAVRO_SIGN_KEY="$tmp/key-enc.pem" TAVRO_SIGN_PASSWORD="$password" \
      bash "$root/scripts/windows-msi.sh" "$build" "$tmp/$form" >"$tmp/$form.log"
  fi
  for f in "$name" msi/tavro-client.exe msi/tavro-close.exe; do
    check "$form: $(basename "$f") signed intact" signed "$tmp/$form/$f"
  done
done
# The check itself notices a change after signing.
cp "$tmp/pkcs12/msi/tavro-client.exe" "$tmp/changed.exe"
printf '\x90' | dd of="$tmp/changed.exe" bs=1 seek=4096 conv=notrunc status=none
check "a changed byte fails the check" not_signed_intact "$tmp/changed.exe"
check "the build's own program stays unsigned" unsigned "$build/src/cmd/tavro-client.exe"

# --- Install and uninstall under Wine --------------------------------------
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
msi="$tmp/plain/$name"
drive="$WINEPREFIX/drive_c"
dir="$drive/Program Files/Tavro"
product=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"
# The next version's package, for the upgrade below.
newer_version=$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$version")
TAVRO_MSI_VERSION=$newer_version bash "$root/scripts/windows-msi.sh" "$build" "$tmp/newer" >"$tmp/newer.log"
newer="$tmp/newer/tavro-client-$newer_version-x64.msi"
newer_product=$(msiinfo export "$newer" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
for m in "$msi" "$newer"; do  # what an interrupted run left
  wine msiexec /x "$m" /qn >/dev/null 2>&1 </dev/null || true
done

# regval KEY [NAME]: the value's data, or fails when the key or value is missing.
regval() {
  local q
  if [ $# -eq 1 ]; then q=(/ve); else q=(/v "$2"); fi
  wine reg query "$1" "${q[@]}" 2>/dev/null </dev/null | tr -d '\r' | sed -n 's/^    .*    REG_SZ    \{0,1\}//p' | grep -m1 ''
}
has_value() { [ "$(regval "$1" "${@:3}")" = "$2" ]; }
no_key() { ! wine reg query "$1" >/dev/null 2>&1 </dev/null; }
shortcut() { find "$drive" -path '*Start Menu/Programs/Tavro.lnk' | grep -q .; }
no_shortcut() { ! shortcut; }

check "silent install" logged "$tmp/install.log" wine msiexec /i "$msi" /qn
exe='C:\Program Files\Tavro\tavro-client.exe'
check "program installed" test -f "$dir/tavro-client.exe"
check "installed program runs" bash -c "[ \"\$(wine '$dir/tavro-client.exe' version </dev/null 2>/dev/null | tr -d '\r')\" = '$version' ]"
check "Start-menu shortcut" shortcut
check "scheme name" has_value 'HKLM\Software\Classes\tavro' "URL:Tavro VPN"
check "scheme marker" has_value 'HKLM\Software\Classes\tavro' "" "URL Protocol"
check "scheme icon" has_value 'HKLM\Software\Classes\tavro\DefaultIcon' "$exe,0"
check "scheme command" has_value 'HKLM\Software\Classes\tavro\shell\open\command' "\"$exe\" \"%1\""
check "scheme seen in HKCR" has_value 'HKCR\tavro\shell\open\command' "\"$exe\" \"%1\""
check "uninstall entry" has_value "$uninstall_key" "Tavro" DisplayName

# A newer version replaces this one (one product, the newer files); going
# back is refused.
refused() { ! wine msiexec /i "$msi" /qn >"$tmp/downgrade.log" 2>&1 </dev/null; }
check "newer version installs over it" logged "$tmp/upgrade.log" wine msiexec /i "$newer" /qn
check "... as another product" test "$newer_product" != "$product"
check "... which replaced the older one" no_key "$uninstall_key"
uninstall_key="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$newer_product"
check "... with its own entry" has_value "$uninstall_key" "$newer_version" DisplayVersion
check "... and both programs" test -f "$dir/tavro-client.exe" -a -f "$dir/tavro-close.exe"
check "an older version is refused" refused
msi=$newer

# What the program writes beside itself when it connects, and a journal as
# a run that crashed while connected leaves it.
printf 'MZ' >"$dir/wintun.dll"
mkdir -p "$drive/ProgramData/Tavro"
journal="$drive/ProgramData/Tavro/journal.json"
printf '%s\n' '{"version":1,"pid":4242,"server_ip":"","gateway":"","gateway_if":"","tun_name":"","tun_gateway":"",' \
  '"dns":[],"server_route":false,"split_routes":false,"ipv6_block":false,"dns_locked":false,"dns_backups":[],' \
  '"resolv_conf_saved":null,"dns_resolved_link":""}' >"$journal"
# Three running copies (they need a display for their windows): two that
# end as `up` and the desktop application do when the session ends, and one
# that ignores it.
running=""
if [ -n "${DISPLAY:-}" ]; then
  for mode in listen desktop stuck; do
    mkdir "$tmp/$mode"
    cp "$build/src/cmd/running_standin.exe" "$tmp/$mode/tavro-client.exe"
    wine "$tmp/$mode/tavro-client.exe" "$mode" >"$tmp/$mode.out" 2>&1 </dev/null &
    running+=" $!"
  done
  for _ in $(seq 100); do
    [ "$(cat "$tmp/listen.out" "$tmp/desktop.out" "$tmp/stuck.out" | grep -c '^ready')" = 3 ] && break
    sleep 0.1
  done
else
  echo "skip running copies: no display (run under xvfb-run)"
fi
check "silent uninstall" logged "$tmp/uninstall.log" wine msiexec /x "$msi" /qn
if [ -n "$running" ]; then
  read -r listen_pid desktop_pid stuck_pid <<<"$running"
  listen_rc=0 desktop_rc=0 stuck_rc=0
  wait "$listen_pid" || listen_rc=$?
  wait "$desktop_pid" || desktop_rc=$?
  wait "$stuck_pid" || stuck_rc=$?
  check "a running up disconnected and exited" grep -q '^disconnected' "$tmp/listen.out"
  check "... with status 0" test "$listen_rc" = 0
  check "a running desktop application disconnected and exited" grep -q '^disconnected' "$tmp/desktop.out"
  check "... with status 0" test "$desktop_rc" = 0
  check "a copy that ignores the request was ended after the grace period" \
    grep -q 'still running after the grace period: ending it' "$tmp/uninstall.log"
  check "... by force" test "$stuck_rc" != 0
fi
check "uninstall ran down" grep -q "^down: stop the running GUI/CLI session" "$tmp/uninstall.log"
check "down undid the crashed run's journal" test ! -e "$journal"
check "program folder gone" test ! -e "$dir"
check "shortcut gone" no_shortcut
check "scheme keys gone" no_key 'HKLM\Software\Classes\tavro'
check "uninstall entry gone" no_key "$uninstall_key"
rmdir "$drive/ProgramData/Tavro" 2>/dev/null || true

if [ "$failed" -ne 0 ]; then
  echo "--- install"; cat "$tmp/install.log"; echo "--- uninstall"; cat "$tmp/uninstall.log"
  echo "msi_test: FAILED"
  exit 1
fi
echo "msi_test: passed"
