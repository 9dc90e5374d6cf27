#!/usr/bin/env bash
# Makes the Windows installer from a Windows build tree:
#
#   bash scripts/windows-msi.sh BUILD_DIR [OUT_DIR]    # e.g. build/windows
#
# gives OUT_DIR/tavro-client-<version>-x64.msi (OUT_DIR is BUILD_DIR unless
# given; wixl, from packaging/windows/tavro-client.wxs; the version is the
# project's). The build's own programs are left as they are: what goes into
# the package (the two programs, wintun.dll and WebView2Loader.dll) is
# copied to OUT_DIR/msi first.
#
# Signing, only when a certificate is configured in the environment:
#   TAVRO_SIGN_PKCS12=file.p12 and its TAVRO_SIGN_PASSWORD, or
#   TAVRO_SIGN_CERT=cert.pem and TAVRO_SIGN_KEY=key.pem (TAVRO_SIGN_PASSWORD
#     if the key is encrypted);
#   TAVRO_SIGN_TIMESTAMP_URL: an RFC 3161 time-stamping service (optional;
#     without it the signatures carry no time stamp and no network is used).
# Then tavro-client.exe and tavro-close.exe are signed before they go into
# the package, and the package after it is made (Authenticode, SHA-256).
# The password goes to osslsigncode on its standard input, never on a
# command line. Without a certificate nothing is signed.
set -euo pipefail
build=$(cd "${1:?usage: windows-msi.sh BUILD_DIR [OUT_DIR]}" && pwd)
out=$(cd "${2:-$build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

# TAVRO_MSI_VERSION stands in for the project's version (the test makes a
# newer package with it).
version=${TAVRO_MSI_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
[ -n "$version" ] || { echo "windows-msi: no project version in $build/CMakeCache.txt" >&2; exit 1; }
client="$build/src/cmd/tavro-client.exe"
close="$build/src/cmd/tavro-close.exe"
for f in "$client" "$close"; do
  [ -f "$f" ] || { echo "windows-msi: $f is missing (build the windows preset first)" >&2; exit 1; }
done

# The two DLLs the program carries go into the package too, byte for byte
# (an installed program only checks their digests, it cannot write beside
# itself): the files the build embedded, checked against the build's
# digests. A test build (stand-in wintun.dll) carries the stand-ins: our
# wintun.dll and the stand-in WebView2 runtime as its loader.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [ "$(cache TAVRO_WINTUN_STANDIN)" = ON ]; then
  wintun="$build/src/clienttun/wintun.dll"
  loader=$build/src/desktop/webview2_standin.dll
  loader_sha256=$(cache TAVRO_WEBVIEW2_LOADER_SHA256)
  [ -z "$(cache TAVRO_WEBVIEW2_LOADER_DLL)" ] || loader=$(cache TAVRO_WEBVIEW2_LOADER_DLL)
  echo "windows-msi: a test build: the package carries the stand-in DLLs" >&2
else
  wintun=$(cache TAVRO_WINTUN_DLL)
  loader=$(cache TAVRO_WEBVIEW2_LOADER_DLL)
  loader_sha256=$(cache TAVRO_WEBVIEW2_LOADER_SHA256)
  [ -n "$loader" ] || { echo "windows-msi: the build carries no WebView2Loader.dll (TAVRO_WEBVIEW2_LOADER_DLL)" >&2; exit 1; }
  if [ "$(sha256sum <"$wintun" | cut -d' ' -f1)" != "$(cache TAVRO_WINTUN_SHA256)" ]; then
    echo "windows-msi: $wintun does not match TAVRO_WINTUN_SHA256" >&2
    exit 1
  fi
fi
if [ -n "$loader_sha256" ] && [ "$(sha256sum <"$loader" | cut -d' ' -f1)" != "$loader_sha256" ]; then
  echo "windows-msi: $loader does not match TAVRO_WEBVIEW2_LOADER_SHA256" >&2
  exit 1
fi
for f in "$wintun" "$loader"; do
  [ -f "$f" ] || { echo "windows-msi: $f is missing" >&2; exit 1; }
done

# The upgrade code is fixed (also in the .wxs); the product code is derived
# from it and the version: the same for every build of one version, new for
# each version, so that a newer package replaces the installed one.
upgrade_code=8BCA0D5B-BA5D-4A2D-BD5E-0A95A8C458C1
product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
  "$upgrade_code" "$version")

stage="$out/msi"
rm -rf "$stage"
mkdir -p "$stage"
cp "$client" "$close" "$root/src/desktop/res/tavro_app.ico" "$stage/"
cp "$wintun" "$stage/wintun.dll"
cp "$loader" "$stage/WebView2Loader.dll"

signing=()
if [ -n "${TAVRO_SIGN_PKCS12:-}" ]; then
  signing=(-pkcs12 "$TAVRO_SIGN_PKCS12")
elif [ -n "${TAVRO_SIGN_CERT:-}" ] || [ -n "${TAVRO_SIGN_KEY:-}" ]; then
  if [ -z "${TAVRO_SIGN_CERT:-}" ] || [ -z "${TAVRO_SIGN_KEY:-}" ]; then
    echo "windows-msi: TAVRO_SIGN_CERT and TAVRO_SIGN_KEY go together" >&2
    exit 1
  fi
  signing=(-certs "$TAVRO_SIGN_CERT" -key "$TAVRO_SIGN_KEY")
fi

# sign IN: signs IN in place.
sign() {
  local args=(sign "${signing[@]}" -h sha256 -n "Tavro")
  if [ -n "${TAVRO_SIGN_PASSWORD:-}" ]; then args+=(-readpass /dev/stdin); fi
  if [ -n "${TAVRO_SIGN_TIMESTAMP_URL:-}" ]; then args+=(-ts "$TAVRO_SIGN_TIMESTAMP_URL"); fi
  rm -f "$1.signed"
  printf '%s' "${TAVRO_SIGN_PASSWORD:-}" | osslsigncode "${args[@]}" -in "$1" -out "$1.signed" >/dev/null
  mv "$1.signed" "$1"
  echo "windows-msi: signed $(basename "$1")"
}

if [ "${#signing[@]}" -gt 0 ]; then
  sign "$stage/tavro-client.exe"
  sign "$stage/tavro-close.exe"
fi

msi="$out/tavro-client-$version-x64.msi"
rm -f "$msi"
# wixl takes the files by names relative to the folder it runs in.
(cd "$stage" && wixl -a x64 -o "$msi" \
  -D Version="$version" -D ProductCode="$product_code" \
  -D ClientExe=tavro-client.exe -D CloseExe=tavro-close.exe -D IconFile=tavro_app.ico \
  -D WintunDll=wintun.dll -D LoaderDll=WebView2Loader.dll \
  "$root/packaging/windows/tavro-client.wxs")
if [ "${#signing[@]}" -gt 0 ]; then sign "$msi"; fi
echo "windows-msi: $msi"
