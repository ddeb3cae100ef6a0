#!/usr/bin/env bash
# The install tree, the Debian package (file list, control data, maintainer scripts, hardened
# binaries, lintian when installed), the unit (systemd-analyze verify and its security score when
# systemd is there) and the alerting rules (promtool's check and rule tests when installed).
# Never installs the package on this machine.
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
./lib/systemd/system/fee-alert.service
./share/doc/fee-alert/changelog.Debian.gz
./share/doc/fee-alert/copyright
./share/fee-alert/app.conf.example
./share/fee-alert/prometheus/fee-alert-rules.yml
./share/fee-alert/systemd/low-port.conf
./share/man/man1/fee-alert.1.gz
./share/man/man1/fee-charge.1.gz
LIST
diff -u "$tmp/inst.expected" "$tmp/inst.files" || fail "install tree differs"
unit=$tmp/inst/lib/systemd/system/fee-alert.service
expect_line "$unit" "ExecStart=$tmp/inst/bin/fee-alert"
for p in fee-alert fee-charge; do
  [ "$("$tmp/inst/bin/$p" --version)" = "$p $version" ] || fail "$p --version"
done
for page in fee-alert fee-charge; do
  zcat "$tmp/inst/share/man/man1/$page.1.gz" | grep -q "^\.TH ${page^^} 1 .*$version" \
    || fail "$page.1 header"
done

echo "== the unit"
for line in Type=notify User=fee-alert Group=fee-alert WorkingDirectory=/var/lib/fee-alert \
  EnvironmentFile=-/etc/fee-alert/env Restart=always StartLimitIntervalSec=10min \
  StartLimitBurst=8 CapabilityBoundingSet= AmbientCapabilities= NoNewPrivileges=yes \
  ProtectSystem=strict PrivateTmp=yes ReadWritePaths=/var/log/fee-alert \
  SystemCallFilter=@system-service MemoryDenyWriteExecute=yes; do
  expect_line "$unit" "$line"
done
# Restart=always RestartSec=N reaches the start limit only when StartLimitBurst starts fit in
# StartLimitIntervalSec.
restart_sec=$(sed -n 's/^RestartSec=\([0-9]*\)s$/\1/p' "$unit")
[ -n "$restart_sec" ] && [ $((restart_sec * 8)) -lt 600 ] || fail "RestartSec never reaches the start limit"
dropin=$tmp/inst/share/fee-alert/systemd/low-port.conf
expect_line "$dropin" AmbientCapabilities=CAP_NET_BIND_SERVICE
expect_line "$dropin" CapabilityBoundingSet=CAP_NET_BIND_SERVICE
expect_line "$tmp/inst/share/fee-alert/app.conf.example" "CatchUpDays = 3"
if command -v systemd-analyze >/dev/null; then
  # man: the pages of the install tree; the command must exist, so the tree's binary is named.
  man_check=--man=yes
  command -v man >/dev/null || man_check=--man=no  # Documentation= is checked through man(1)
  (cd "$tmp" && MANPATH=$tmp/inst/share/man systemd-analyze verify "$man_check" "$unit") \
    || fail "systemd-analyze verify"
  # The exposure score of the sandbox, alone and with the low-port drop-in (systemd 252 and
  # later read a unit file offline).
  if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
    cat "$unit" "$dropin" >"$tmp/with-dropin.service"
    for u in "$unit" "$tmp/with-dropin.service"; do
      score=$(systemd-analyze security --offline=yes --no-pager "$u" 2>/dev/null |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
      echo "security exposure of $(basename "$u"): $score"
      awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "$u: exposure $score > 2.0"
    done
  fi
else
  echo "systemd-analyze not installed: verify skipped"
fi

echo "== alerting rules"
rules=$src/deploy/prometheus/fee-alert-rules.yml
rule_tests=$src/deploy/prometheus/fee-alert-rules.test.yml
for a in FeeAlertNoSuccessfulRun FeeAlertListFailed FeeAlertCountingFailed \
  FeeAlertFailedCompanies FeeAlertWarningsNotSent FeeAlertNatsDisconnected; do
  grep -q "alert: $a\$" "$rules" || fail "rule $a missing"
  grep -q "alertname: $a\b" "$rule_tests" || fail "no rule test fires $a"
done
if command -v promtool >/dev/null; then
  promtool check rules "$rules" || fail "promtool check rules"
  # The crash loop among them: restarts every 20 h, no successful run for 70 h.
  (cd "$(dirname "$rule_tests")" && promtool test rules "$(basename "$rule_tests")") \
    || fail "promtool test rules"
else
  echo "promtool not installed: rule checks and tests skipped"
fi

echo "== cpack -G DEB"
arch=$(dpkg --print-architecture)
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 \
  || { cat "$tmp/cpack.log"; fail "cpack"; }
deb_version=$version-1
deb=$tmp/pkg/fee-alert_${deb_version}_${arch}.deb
[ -f "$deb" ] || { ls "$tmp/pkg" >&2; fail "no $deb"; exit 1; }

dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort >"$tmp/deb.files"
cat >"$tmp/deb.expected" <<LIST
./etc/fee-alert/app.conf
./usr/bin/fee-alert
./usr/bin/fee-charge
./usr/lib/systemd/system/fee-alert.service
./usr/share/doc/fee-alert/changelog.Debian.gz
./usr/share/doc/fee-alert/copyright
./usr/share/fee-alert/app.conf.example
./usr/share/fee-alert/prometheus/fee-alert-rules.yml
./usr/share/fee-alert/systemd/low-port.conf
./usr/share/man/man1/fee-alert.1.gz
./usr/share/man/man1/fee-charge.1.gz
LIST
diff -u "$tmp/deb.expected" "$tmp/deb.files" || fail "package file list differs"

dpkg-deb -I "$deb" >"$tmp/info"
dpkg-deb -f "$deb" Depends >"$tmp/depends"
for dep in adduser libc6 libmariadb3 libhiredis libnats; do
  grep -q "$dep" "$tmp/depends" || fail "Depends lacks $dep: $(cat "$tmp/depends")"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$deb_version" ] || fail "Version field"
dpkg-deb -f "$deb" Maintainer | grep -vq 'localhost' || fail "Maintainer: $(dpkg-deb -f "$deb" Maintainer)"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3 ] || fail "no long description"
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

zcat "$tmp/root/usr/share/doc/fee-alert/changelog.Debian.gz" | head -1 |
  grep -qF "fee-alert ($deb_version)" || fail "changelog.Debian.gz does not start with $deb_version"

echo "== hardening of the packaged programs"
[ "${FEE_PACKAGE_HARDENED:-1}" = 1 ] || echo "a build without the hardening flags: skipped"
for p in fee-alert fee-charge; do
  [ "${FEE_PACKAGE_HARDENED:-1}" = 1 ] || break
  bin=$tmp/root/usr/bin/$p
  readelf -d "$bin" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "$p: no BIND_NOW"
  readelf -lW "$bin" | grep -q GNU_RELRO || fail "$p: no RELRO"
  readelf -h "$bin" | grep -q 'Type:.*DYN' || fail "$p: not PIE"
  readelf --dyn-syms -W "$bin" >"$tmp/$p.syms"
  grep -q '__stack_chk_fail' "$tmp/$p.syms" || fail "$p: no stack protector"
  grep -Eq '__[a-z_]+_chk(@|$| )' "$tmp/$p.syms" || fail "$p: no _FORTIFY_SOURCE functions"
done

if command -v lintian >/dev/null; then
  echo "== lintian"
  lintian --fail-on error,warning "$deb" || fail "lintian: errors or warnings"
else
  echo "lintian not installed: skipped"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
