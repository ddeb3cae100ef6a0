#!/usr/bin/env bash
# The install tree, the Debian package (file list, control data, maintainer scripts), the unit
# (systemd-analyze verify when systemd is there) and the alerting rules (promtool when
# installed). Never installs the package on this machine.
#   package_test.sh <build dir> <source dir>
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d /tmp/fee-package-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_line() {  # <file> <fixed line>
  grep -qxF -- "$2" "$1" || fail "$1 lacks the line: $2"
}

version=$("$build/src/fee-alert" --version | awk '{print $2}')
[ -n "$version" ] || fail "fee-alert --version printed no version"

echo "== cmake --install into $tmp/inst"
cmake --install "$build" --prefix "$tmp/inst" >"$tmp/install.log"
(cd "$tmp/inst" && find . -type f | sort) >"$tmp/inst.files"
cat >"$tmp/inst.expected" <<LIST
./bin/fee-alert
./bin/fee-charge
./bin/wx-gateway-sim
./lib/systemd/system/fee-alert.service
./share/fee-alert/app.conf.example
./share/fee-alert/prometheus/fee-alert-rules.yml
./share/man/man1/fee-alert.1
./share/man/man1/fee-charge.1
LIST
diff -u "$tmp/inst.expected" "$tmp/inst.files" || fail "install tree differs"
unit=$tmp/inst/lib/systemd/system/fee-alert.service
expect_line "$unit" "ExecStart=$tmp/inst/bin/fee-alert"
for p in fee-alert fee-charge wx-gateway-sim; do
  [ "$("$tmp/inst/bin/$p" --version)" = "$p $version" ] || fail "$p --version"
done
for page in fee-alert fee-charge; do
  grep -q "^\.TH ${page^^} 1 .*$version" "$tmp/inst/share/man/man1/$page.1" || fail "$page.1 header"
done

echo "== the unit"
for line in Type=notify User=fee-alert Group=fee-alert WorkingDirectory=/var/lib/fee-alert \
  EnvironmentFile=-/etc/fee-alert/env Restart=always AmbientCapabilities=CAP_NET_BIND_SERVICE \
  NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes ReadWritePaths=/var/log/fee-alert; do
  expect_line "$unit" "$line"
done
if command -v systemd-analyze >/dev/null; then
  # man: the pages of the install tree; the command must exist, so the tree's binary is named.
  man_check=--man=yes
  command -v man >/dev/null || man_check=--man=no  # Documentation= is checked through man(1)
  (cd "$tmp" && MANPATH=$tmp/inst/share/man systemd-analyze verify "$man_check" "$unit") \
    || fail "systemd-analyze verify"
else
  echo "systemd-analyze not installed: verify skipped"
fi

echo "== alerting rules"
rules=$src/deploy/prometheus/fee-alert-rules.yml
for a in FeeAlertNoSuccessfulRun FeeAlertFailedCompanies FeeAlertWarningsNotSent \
  FeeAlertNatsDisconnected; do
  grep -q "alert: $a\$" "$rules" || fail "rule $a missing"
done
if command -v promtool >/dev/null; then
  promtool check rules "$rules" || fail "promtool check rules"
else
  echo "promtool not installed: check skipped"
fi

echo "== cpack -G DEB"
arch=$(dpkg --print-architecture)
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$tmp/pkg/fee-alert_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$tmp/pkg" >&2; fail "no $deb"; exit 1; }

dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort >"$tmp/deb.files"
cat >"$tmp/deb.expected" <<LIST
./etc/fee-alert/app.conf
./usr/bin/fee-alert
./usr/bin/fee-charge
./usr/bin/wx-gateway-sim
./usr/lib/systemd/system/fee-alert.service
./usr/share/fee-alert/app.conf.example
./usr/share/fee-alert/prometheus/fee-alert-rules.yml
./usr/share/man/man1/fee-alert.1
./usr/share/man/man1/fee-charge.1
LIST
diff -u "$tmp/deb.expected" "$tmp/deb.files" || fail "package file list differs"

dpkg-deb -I "$deb" >"$tmp/info"
dpkg-deb -f "$deb" Depends >"$tmp/depends"
for dep in adduser libc6 libmariadb3 libhiredis libnats; do
  grep -q "$dep" "$tmp/depends" || fail "Depends lacks $dep: $(cat "$tmp/depends")"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field"
mkdir "$tmp/control" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"
dpkg-deb -x "$deb" "$tmp/root"
expect_line "$tmp/control/conffiles" /etc/fee-alert/app.conf
cmp "$tmp/root/etc/fee-alert/app.conf" "$src/deploy/app.conf.example" \
  || fail "the conffile is not the example"
expect_line "$tmp/root/usr/lib/systemd/system/fee-alert.service" "ExecStart=/usr/bin/fee-alert"
for s in postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] || fail "$s not executable"
  sh -n "$tmp/control/$s" || fail "$s: syntax"
done
# The user, the directories and the working directory's links that make conf/app.conf and
# logs/ resolve to /etc/fee-alert and /var/log/fee-alert.
grep -q 'adduser --system .*fee-alert' "$tmp/control/postinst" || fail "postinst makes no user"
grep -qF 'ln -s /etc/fee-alert /var/lib/fee-alert/conf' "$tmp/control/postinst" || fail "conf link"
grep -qF 'ln -s /var/log/fee-alert /var/lib/fee-alert/logs' "$tmp/control/postinst" || fail "logs link"
grep -q 'install -d .*fee-alert .*/var/log/fee-alert' "$tmp/control/postinst" || fail "log dir"
grep -q 'stop fee-alert.service' "$tmp/control/prerm" || fail "prerm does not stop the service"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
