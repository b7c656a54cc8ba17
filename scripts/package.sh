#!/usr/bin/env bash
# Builds the Debian package of the helper from this tree: a Release build of
# the helper and the control tool with the default build settings and
# without the tests (so neither a test key nor a fault point can reach a
# package), then dpkg-deb. Prints the package's path.
# Usage: scripts/package.sh [output-directory]   (default: build-package)
# HELPER_PACKAGE_RUNTIME_VERSION=N builds the package of another runtime
# version (upgrade tests): in the same build directory only the build
# settings' object is compiled again and the executables linked again.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
out=$(realpath -m "${1:-build-package}")
build=$out/build
stage=$out/stage
name=brumaldoxen-proxy-helper
install_dir=opt/$name

for tool in cmake ninja dpkg-deb dpkg-shlibdeps dpkg-buildflags strip gzip strings; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

# (Warnings stay warnings here: g++ 12 at -O3 reports false -Wrestrict
# overlaps inside std::string; the CI builds hold the code to -Werror.)
# Debian's hardening flags (PIE, RELRO and immediate binding, fortified
# functions, stack protector) on top of the Release flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Without -g: the executables are stripped anyway, and without it ccache
# shares the objects between build directories.
cxxflags=" $(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) "
cxxflags=${cxxflags// -g / }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The -U options drop any value an earlier configure left in the cache, so
# the build settings are always the defaults of CMakeLists.txt.
runtime_setting=(-UHELPER_RUNTIME_VERSION)
if [[ -n ${HELPER_PACKAGE_RUNTIME_VERSION:-} ]]; then
  runtime_setting=(-DHELPER_RUNTIME_VERSION="$HELPER_PACKAGE_RUNTIME_VERSION")
fi
cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DHELPER_TESTS=OFF -DHELPER_FAULT_POINTS=OFF -DHELPER_BENCH=OFF -DHELPER_FUZZ=OFF \
  -DHELPER_SANITIZE= -DHELPER_WERROR=OFF \
  -UHELPER_RELEASE_PUBLIC_KEY -UHELPER_RUNTIME_DOWNLOAD_BASE_URL "${runtime_setting[@]}" \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" --target brumaldoxen-proxy-helper brumaldoxen-proxy-ctl -- -j"${JOBS:-3}" >/dev/null

# The package's versions come from the packaged executable's own
# build-information record.
record_value() {
  strings -a "$build/$name" | grep -o "\"$1\":\"\{0,1\}[0-9A-Za-z.]*" | head -n 1 | sed 's/.*:"\{0,1\}//'
}
marketing_version=$(record_value appMarketingVersion)
runtime_version=$(record_value runtimeVersion)
[[ $marketing_version =~ ^[0-9]+(\.[0-9]+)*$ && $runtime_version =~ ^[1-9][0-9]*$ ]] ||
  { echo "package.sh: no build-information record in $build/$name" >&2; exit 1; }
version=$marketing_version+rt$runtime_version
arch=$(dpkg --print-architecture)

rm -rf "$stage"
mkdir -p "$stage/DEBIAN" "$stage/$install_dir" "$stage/usr/bin" "$stage/lib/systemd/system" \
  "$stage/usr/lib/sysusers.d" "$stage/usr/lib/tmpfiles.d" "$stage/etc/$name" \
  "$stage/usr/share/man/man1" "$stage/usr/share/man/man8" "$stage/usr/share/doc/$name" \
  "$stage/usr/share/lintian/overrides"
for program in brumaldoxen-proxy-helper brumaldoxen-proxy-ctl; do
  install -m 0755 "$build/$program" "$stage/$install_dir/$program"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/$install_dir/$program"
done
ln -s "/$install_dir/brumaldoxen-proxy-ctl" "$stage/usr/bin/brumaldoxen-proxy-ctl"
install -m 0644 "packaging/$name.service" "$stage/lib/systemd/system/$name.service"
install -m 0644 "packaging/$name.sysusers" "$stage/usr/lib/sysusers.d/$name.conf"
install -m 0644 "packaging/$name.tmpfiles" "$stage/usr/lib/tmpfiles.d/$name.conf"
install -m 0644 packaging/config.json "$stage/etc/$name/config.json"
install -m 0644 packaging/copyright "$stage/usr/share/doc/$name/copyright"
install -m 0644 packaging/lintian-overrides "$stage/usr/share/lintian/overrides/$name"
gzip -9n <packaging/man/brumaldoxen-proxy-ctl.1 >"$stage/usr/share/man/man1/brumaldoxen-proxy-ctl.1.gz"
gzip -9n <packaging/man/brumaldoxen-proxy-helper.8 >"$stage/usr/share/man/man8/brumaldoxen-proxy-helper.8.gz"

# A one-entry changelog dated by the last commit, so a package of the same
# tree is the same file.
date=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 0)
gzip -9n >"$stage/usr/share/doc/$name/changelog.gz" <<CHANGELOG
$name ($version) unstable; urgency=medium

  * Built from the source tree by scripts/package.sh.

 -- Brumaldoxen <packages@brumaldoxen.net>  $(date -R -u -d "@$date")
CHANGELOG
chmod 0644 "$stage/usr/share/man/man1/"* "$stage/usr/share/man/man8/"* "$stage/usr/share/doc/$name/changelog.gz"

for script in preinst postinst prerm postrm; do
  sed "s/@RUNTIME_VERSION@/$runtime_version/" "packaging/debian/$script" >"$stage/DEBIAN/$script"
  chmod 0755 "$stage/DEBIAN/$script"
done
echo "/etc/$name/config.json" >"$stage/DEBIAN/conffiles"

# Shared libraries the executables need, with the versions they need.
mkdir -p "$out/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$out/shlibs/debian/control"
shlibs=$(cd "$out/shlibs" && dpkg-shlibdeps -O "$stage/$install_dir/brumaldoxen-proxy-helper" \
  "$stage/$install_dir/brumaldoxen-proxy-ctl" | sed -n 's/^shlibs:Depends=//p')

cat >"$stage/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: Brumaldoxen <packages@brumaldoxen.net>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $shlibs, curl, iproute2
Recommends: systemd-resolved
Section: net
Priority: optional
Description: privileged helper of the desktop proxy client
 Runs as root beside the unprivileged desktop proxy client: verifies the
 signed policy the client obtained from the service, runs the proxy core
 with a TUN device that captures the machine's traffic, points
 systemd-resolved at it, and applies signed runtime updates. The control
 tool brumaldoxen-proxy-ctl shows its status and starts and stops the proxy.
 .
 This package contains neither the proxy core (sing-box) nor its library
 libcronet.so, nor the service's signing key: runtime releases or the
 client installer put them into /opt/$name and
 /etc/$name, and the service starts once they are there.
CONTROL
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum | grep -v " etc/" >DEBIAN/md5sums)

deb=$out/${name}_${version}_${arch}.deb
SOURCE_DATE_EPOCH=$date dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
