#!/usr/bin/env bash
# Builds the libraries the Windows cross build links and Debian does not ship
# for MinGW-w64: OpenSSL 3 (static, from Debian's own source package) and
# GoogleTest (from /usr/src/googletest). Each is installed once into a prefix
# named by its exact source version under TAVRO_CROSS_CACHE
# (/var/cache/tavro-cross by default, outside any checkout), so a second run
# on the same machine only checks the stamps. OpenSSL is the newest version
# the package source offers (its lists are refreshed when older than a
# day): a security release that is not cached yet is built; only when it
# cannot be downloaded or built is the newest complete cached version used,
# with a warning. The stable links
#   $TAVRO_CROSS_CACHE/mingw64/openssl  and  .../mingw64/googletest
# name the prefixes the `windows` CMake preset uses.
#
# OpenSSL's configuration folder (OPENSSLDIR) is compiled in; the program
# never loads a configuration file (it initialises OpenSSL with
# OPENSSL_INIT_NO_LOAD_CONFIG), and the folder is set to one under
# Program Files that only administrators can write in any case.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cache=${TAVRO_CROSS_CACHE:-/var/cache/tavro-cross}
cross=x86_64-w64-mingw32-
jobs=${TAVRO_CROSS_JOBS:-$(nproc)}
mkdir -p "$cache/mingw64"

# --- OpenSSL ---------------------------------------------------------------
src_list=/etc/apt/sources.list.d/tavro-deb-src.sources
# newest_first: the Debian versions on standard input, newest first, by
# dpkg's own order (a "~" sorts before anything).
newest_first() {
  local v sorted=() i j
  while read -r v; do
    [ -n "$v" ] || continue
    sorted+=("$v")
    for ((i = ${#sorted[@]} - 1; i > 0; i--)); do
      j=$((i - 1))
      dpkg --compare-versions "${sorted[i]}" gt "${sorted[j]}" || break
      v=${sorted[i]} sorted[i]=${sorted[j]} sorted[j]=$v
    done
  done
  [ ${#sorted[@]} = 0 ] || printf '%s\n' "${sorted[@]}" | uniq
}
openssl_versions() { apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | newest_first; }
# cached_openssl: the complete cached versions, newest first.
cached_openssl() {
  local p v
  for p in "$cache"/openssl-*-mingw64; do
    v=${p#"$cache"/openssl-} v=${v%-mingw64}
    if [ -e "$p/.complete" ]; then echo "$v"; fi
  done | newest_first
}
# lists_fresh: the source lists exist and were fetched within a day.
lists_fresh() {
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*_source_Sources*' -mtime -1 2>/dev/null | head -1)" ]
}
ensure_deb_src() {
  if [ ! -e "$src_list" ]; then
    cat >"$src_list" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  if [ -z "$(openssl_versions)" ] || ! lists_fresh; then
    apt-get update -q || echo "windows deps: apt-get update failed; the source lists may be old" >&2
  fi
}

# build_openssl VERSION PREFIX: fails (status 1) when the mirror does not
# serve that version's source completely or the build fails; the reason and
# the log's end go to standard error.
build_openssl() {
  local version=$1 prefix=$2 work dir="C:/Program Files/Tavro/ssl"
  work=$(mktemp -d -t tavro-openssl.XXXXXX)
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  if ! (cd "$work" && apt-get source -q --download-only "openssl=$version" >download.log 2>&1); then
    echo "openssl $version: source download incomplete" >&2
    return 1
  fi
  failed() { echo "openssl $version: $1 failed:" >&2; tail -40 "$2" >&2; }
  dpkg-source -x --skip-patches "$work"/openssl_*.dsc "$work/src" >"$work/extract.log" 2>&1 ||
    { failed "unpacking" "$work/extract.log"; return 1; }
  # Only what a TLS 1.3 client and its X.509 checks use is built: no
  # engines, legacy ciphers, old protocols or message formats (a shorter
  # build, and less inside the program). The folders compiled in
  # (configuration, engines, modules) are Windows paths: Configure on Linux
  # would take "C:/..." for a relative path and put the prefix in front, so
  # make gets them.
  (cd "$work/src" && ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$cross" \
    --prefix="$prefix.tmp" --libdir=lib "--openssldir=$dir" \
    no-engine no-legacy no-comp no-ssl3 no-dtls no-srp no-srtp no-sctp \
    no-idea no-mdc2 no-rc5 no-md4 no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-whirlpool \
    no-bf no-cast no-rc2 no-rc4 no-ec2m no-siphash no-gost no-cms no-ts no-ct no-ocsp no-cmp \
    -O2 >"$work/configure.log" 2>&1) || { failed "Configure" "$work/configure.log"; return 1; }
  (cd "$work/src" && make -j"$jobs" build_libs OPENSSLDIR="$dir" ENGINESDIR="$dir/engines-3" \
    MODULESDIR="$dir/ossl-modules" >"$work/build.log" 2>&1) || { failed "make" "$work/build.log"; return 1; }
  (cd "$work/src" && make install_dev >"$work/install.log" 2>&1) ||
    { failed "install" "$work/install.log"; rm -rf "$prefix.tmp"; return 1; }
  rm -rf "$prefix"
  mv "$prefix.tmp" "$prefix"
  echo "$version" >"$prefix/.complete"
}

# `windows-deps.sh sources` only makes the source packages known to apt
# (an `apt-get update` when the entry is new), so that a caller can do that
# while nothing else uses apt and build later beside other work.
if [ "${1:-}" = sources ]; then
  ensure_deb_src
  exit 0
fi

# The versions newer than the newest cached one are tried, newest first;
# a cached version is never built again.
ensure_deb_src
cached=$(cached_openssl | head -1)
openssl_prefix="" failed_versions=""
for v in $(openssl_versions); do
  p="$cache/openssl-$v-mingw64"
  if [ -e "$p/.complete" ]; then openssl_prefix=$p; break; fi
  if [ -n "$cached" ] && dpkg --compare-versions "$v" le "$cached"; then break; fi
  echo "building OpenSSL $v for MinGW-w64 into $p"
  if build_openssl "$v" "$p"; then openssl_prefix=$p; break; fi
  failed_versions+="${failed_versions:+, }$v"
done
if [ -z "$openssl_prefix" ] && [ -n "$cached" ]; then openssl_prefix="$cache/openssl-$cached-mingw64"; fi
if [ -n "$failed_versions" ] && [ -n "$openssl_prefix" ]; then
  {
    echo "################################################################################"
    echo "WARNING: OpenSSL $failed_versions could not be downloaded or built;"
    echo "WARNING: the Windows build links the OLDER cached $(basename "$openssl_prefix")."
    echo "################################################################################"
  } >&2
fi
if [ -z "$openssl_prefix" ]; then
  echo "no OpenSSL source version could be downloaded and built, and none is cached" >&2
  exit 1
fi
ln -sfn "$openssl_prefix" "$cache/mingw64/openssl"

# --- GoogleTest --------------------------------------------------------------
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gcc_version=$("${cross}g++-posix" -dumpfullversion)
gtest_prefix="$cache/googletest-$gtest_version-gcc$gcc_version-mingw64"
if [ ! -e "$gtest_prefix/.complete" ]; then
  echo "building GoogleTest $gtest_version for MinGW-w64 into $gtest_prefix"
  work=$(mktemp -d -t tavro-gtest.XXXXXX)
  cmake -S /usr/src/googletest -B "$work" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="${cross}gcc-posix" -DCMAKE_CXX_COMPILER="${cross}g++-posix" \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix.tmp" -Dgtest_disable_pthreads=OFF >"$work.log"
  cmake --build "$work" -j"$jobs" >>"$work.log"
  cmake --install "$work" >>"$work.log"
  rm -rf "$work" "$work.log" "$gtest_prefix"
  mv "$gtest_prefix.tmp" "$gtest_prefix"
  echo "$gtest_version" >"$gtest_prefix/.complete"
fi
ln -sfn "$gtest_prefix" "$cache/mingw64/googletest"
echo "windows deps: $(basename "$openssl_prefix"), $(basename "$gtest_prefix")"
