#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what is installed and what is packaged:
#   bash scripts/check-install.sh BUILD_DIR
#
# - BUILD_DIR (its own prefix) and the package's /usr tree install into a
#   DESTDIR exactly the expected files with the expected modes, and the
#   unit, man pages and example name each other's installed paths;
# - the man pages render without a single warning;
# - the unit passes systemd-analyze verify against the DESTDIR install;
# - the .deb holds exactly the DESTDIR files, installs into and is removed
#   from a throwaway root with dpkg, and lintian finds nothing new;
# - the example control script is valid sh and logs through logger, with
#   the device's identity from its environment.
#
# Everything happens in a scratch directory under BUILD_DIR; the machine's
# own system is never written. Parts whose tools are missing are skipped
# with a message.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd) || exit 1
work=$(mktemp -d "$build/check-install.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
skip() { echo "SKIP: $*"; }
have() { command -v "$1" >/dev/null 2>&1; }

package=kernpack-diskwatchd
# Lintian findings that are known and accepted; anything else at warning or
# error level fails the check.
#   no-copyright-file: the project has not chosen its licence yet.
accepted_lintian_tags="no-copyright-file"

cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"
}

# The files an install must give, as "mode path" relative to DESTDIR.
expected_files() {
    local prefix=${1#/} unit_dir=${2#/} with_daemon=$3
    local doc=$prefix/share/doc/$package
    {
        echo "755 $prefix/bin/kernpack"
        echo "644 $prefix/share/man/man1/kernpack.1.gz"
        echo "644 $doc/changelog.gz"
        if [ "$with_daemon" = ON ]; then
            echo "755 $prefix/sbin/diskwatchd"
            echo "644 $prefix/share/man/man8/diskwatchd.8.gz"
            echo "644 $unit_dir/diskwatchd.service"
            echo "755 $doc/examples/storagehook.sh"
        fi
    } | sort
}

installed_files() {
    (cd "$1" && find . ! -type d -printf '%m %P\n') | sort
}

# Compares two lists and shows the difference when they disagree.
same_list() {
    local what=$1 expected=$2 actual=$3
    if diff -u "$expected" "$actual" >"$work/diff.txt"; then
        pass "$what"
    else
        fail "$what"
        cat "$work/diff.txt"
    fi
}

# A tool that writes anything on standard error has found something.
quiet_run() {
    local what=$1
    shift
    if "$@" >/dev/null 2>"$work/stderr.txt" && [ ! -s "$work/stderr.txt" ]; then
        pass "$what"
    else
        fail "$what"
        cat "$work/stderr.txt"
    fi
}

check_man_pages() {
    local root=$1 page
    for page in "$root"/share/man/man1/kernpack.1.gz "$root"/share/man/man8/diskwatchd.8.gz; do
        [ -f "$page" ] || continue
        if have groff; then
            zcat "$page" >"$work/page.man"
            quiet_run "groff -ww renders $(basename "$page") without warnings" \
                groff -ww -z -man -Tutf8 "$work/page.man"
            if grep -q '@[a-z_]*@' "$work/page.man"; then
                fail "$(basename "$page") still holds a configure placeholder"
            fi
        else
            skip "groff not installed: man pages not rendered"
        fi
        if have man; then
            quiet_run "man --warnings renders $(basename "$page") without warnings" \
                env LC_ALL=C.UTF-8 MANWIDTH=80 MAN_DISABLE_SECCOMP=1 \
                man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
        else
            skip "man not installed: man --warnings not run"
        fi
    done
}

# The unit starts the installed daemon, and the man page names the places
# where the unit and the example really are.
check_cross_references() {
    local destdir=$1 prefix=$2 unit_dir=$3
    local unit=$destdir$unit_dir/diskwatchd.service
    local exec_start
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    if [ "$exec_start" = "$prefix/sbin/diskwatchd" ] && [ -x "$destdir$exec_start" ]; then
        pass "unit starts the installed $exec_start"
    else
        fail "unit's ExecStart '$exec_start' is not the installed $prefix/sbin/diskwatchd"
    fi
    if grep -qx 'Type=forking' "$unit" && grep -qx 'Restart=on-failure' "$unit" &&
        grep -qx 'StandardError=journal' "$unit"; then
        pass "unit is a forking service with its errors in the journal, restarted on failure"
    else
        fail "unit lacks Type=forking, Restart=on-failure or StandardError=journal"
    fi
    local page
    page=$(zcat "$destdir$prefix/share/man/man8/diskwatchd.8.gz")
    if grep -qF "$prefix/share/doc/$package/examples/storagehook.sh" <<<"$page" &&
        grep -qF "$unit_dir/diskwatchd.service" <<<"$page"; then
        pass "diskwatchd(8) names the installed example and unit"
    else
        fail "diskwatchd(8) does not name $prefix/share/doc/$package/examples/storagehook.sh and $unit_dir/diskwatchd.service"
    fi
}

check_unit() {
    local destdir=$1 unit_dir=$2
    if ! have systemd-analyze; then
        skip "systemd-analyze not installed: unit not verified"
        return
    fi
    # --root finds ExecStart inside the DESTDIR; the units the service is
    # ordered after live on a real system, not in the DESTDIR, so only the
    # unit's own errors count. Documentation= is looked up in the DESTDIR's
    # man pages.
    quiet_run "systemd-analyze verify accepts diskwatchd.service" \
        env MANPATH="$destdir/usr/share/man:$destdir/usr/local/share/man" \
        systemd-analyze verify --recursive-errors=no --root="$destdir" \
        "$destdir$unit_dir/diskwatchd.service"
}

# Installs BUILD_DIR into a DESTDIR and checks the result.
check_install() {
    local what=$1 tree=$2 destdir=$3
    local prefix unit_dir with_daemon
    prefix=$(cache_value CMAKE_INSTALL_PREFIX "$tree")
    unit_dir=$(cache_value SYSTEMD_UNIT_DIR "$tree")
    with_daemon=$(cache_value BUILD_DISKWATCHD "$tree")
    case $unit_dir in
    /*) ;;
    *) unit_dir=$prefix/$unit_dir ;;
    esac
    # The manifest of a real install from this tree is what uninstalling
    # reads, so the DESTDIR install must not leave its own in its place.
    local manifest=$tree/install_manifest.txt kept_manifest=$work/kept_manifest.txt
    rm -f "$kept_manifest"
    [ -e "$manifest" ] && cp -p "$manifest" "$kept_manifest"
    DESTDIR=$destdir cmake --install "$tree" >"$work/install.log" 2>&1
    local install_status=$?
    if [ -e "$kept_manifest" ]; then
        mv -f "$kept_manifest" "$manifest"
    else
        rm -f "$manifest"
    fi
    if [ "$install_status" -ne 0 ]; then
        fail "$what: cmake --install into a DESTDIR (is $tree built?)"
        cat "$work/install.log"
        return 1
    fi
    expected_files "$prefix" "$unit_dir" "$with_daemon" >"$work/expected.txt"
    installed_files "$destdir" >"$work/installed.txt"
    same_list "$what: DESTDIR install under $prefix gives exactly the expected files" \
        "$work/expected.txt" "$work/installed.txt"
    check_man_pages "$destdir$prefix"
    if [ "$with_daemon" = ON ]; then
        check_cross_references "$destdir" "$prefix" "$unit_dir"
        check_unit "$destdir" "$unit_dir"
    fi
}

check_package_contents() {
    local deb=$1
    # "mode owner path" of every file; directories come with the files.
    dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {
        mode = 0
        for (i = 2; i <= 10; i++) {
            mode = mode * 2 + (substr($1, i, 1) != "-")
        }
        path = $6
        sub(/^\.\//, "", path)
        printf "%o %s %s\n", mode, $2, path
    }' | sort -k3 >"$work/deb.txt"
    awk '{ print $1, "root/root", $2 }' "$work/installed-usr.txt" | sort -k3 >"$work/expected-deb.txt"
    same_list "package holds exactly the DESTDIR files, owned by root" \
        "$work/expected-deb.txt" "$work/deb.txt"
}

# The daemon links libudev and both programs the C library; a package that
# does not say so installs where they cannot run.
check_package_fields() {
    local deb=$1 name depends
    name=$(dpkg-deb --field "$deb" Package)
    depends=$(dpkg-deb --field "$deb" Depends)
    if [ "$name" = "$package" ]; then
        pass "package is named $name, version $(dpkg-deb --field "$deb" Version)"
    else
        fail "package is named '$name', not $package"
    fi
    if grep -Eq '(^|, )libc6( |,|$)' <<<"$depends" && grep -Eq '(^|, )libudev1( |,|$)' <<<"$depends"; then
        pass "package depends on libc6 and libudev1 ($depends)"
    else
        fail "package's Depends '$depends' lacks libc6 or libudev1"
    fi
}

# dpkg with its own root and log never reads or writes the machine's
# package database. The dependencies are not in the throwaway root, which
# is all that --force-depends forgives.
check_dpkg_install() {
    local deb=$1
    local root=$work/dpkg-root
    local admin=$root/var/lib/dpkg
    mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
    touch "$admin/status" "$admin/available"
    local dpkg_args=(--root="$root" --log="$work/dpkg.log" --force-depends)
    if ! dpkg "${dpkg_args[@]}" -i "$deb" >"$work/dpkg.out" 2>&1; then
        fail "dpkg installs the package into a throwaway root"
        cat "$work/dpkg.out"
        return
    fi
    (cd "$root" && find . ! -type d ! -path './var/*' ! -path ./dpkg.log -printf '%m %P\n') |
        sort >"$work/dpkg-installed.txt"
    same_list "dpkg installs exactly the package's files into a throwaway root" \
        "$work/installed-usr.txt" "$work/dpkg-installed.txt"
    if ! dpkg "${dpkg_args[@]}" -r "$package" >"$work/dpkg.out" 2>&1; then
        fail "dpkg removes the package from the throwaway root"
        cat "$work/dpkg.out"
        return
    fi
    local left
    left=$(cd "$root" && find . ! -type d ! -path './var/*' ! -path ./dpkg.log)
    if [ -z "$left" ]; then
        pass "dpkg -r removes every file again"
    else
        fail "dpkg -r leaves files behind: $left"
    fi
}

check_lintian() {
    local deb=$1
    lintian --pedantic --display-info --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>/dev/null
    echo "lintian findings:"
    sed 's/^/    /' "$work/lintian.txt"
    local unexpected
    unexpected=$(awk -v accepted=" $accepted_lintian_tags " '
        /^[EW]: / { if (index(accepted, " " $3 " ") == 0) print }' "$work/lintian.txt")
    if [ -z "$unexpected" ]; then
        pass "lintian finds no error or warning beyond the accepted ones ($accepted_lintian_tags)"
    else
        fail "lintian: $unexpected"
    fi
}

check_package() {
    if ! have cpack || ! have dpkg-deb; then
        skip "cpack or dpkg-deb not installed: no package built"
        return
    fi
    local deb
    if ! deb=$(bash "$src/scripts/package.sh" "$work/package" 2>"$work/package.log" | tail -n 1) ||
        [ ! -f "$deb" ]; then
        fail "scripts/package.sh builds the .deb"
        cat "$work/package.log"
        return
    fi
    pass "scripts/package.sh builds $(basename "$deb")"
    local destdir=$work/destdir-usr
    check_install "package tree" "$work/package/deb-tree" "$destdir" || return
    cp "$work/installed.txt" "$work/installed-usr.txt"
    check_package_fields "$deb"
    check_package_contents "$deb"
    if [ "$(id -u)" -eq 0 ] && have dpkg; then
        check_dpkg_install "$deb"
    else
        skip "not root or no dpkg: package not installed into a throwaway root"
    fi
    if have lintian; then
        check_lintian "$deb"
    else
        skip "lintian not installed: package not linted"
    fi
}

# The example script logs through whatever logger is first on PATH, so a
# recording stand-in shows what it would have sent to syslog.
check_control_script() {
    local script=$src/packaging/storagehook.sh
    quiet_run "storagehook.sh is valid sh (sh -n)" sh -n "$script"
    if have shellcheck; then
        quiet_run "shellcheck finds nothing in storagehook.sh" shellcheck "$script"
    else
        skip "shellcheck not installed"
    fi
    local fake=$work/fake-bin
    mkdir -p "$fake"
    cat >"$fake/logger" <<'EOF'
#!/bin/sh
printf '%s|' "$@" >>"$LOGGER_RECORD"
echo >>"$LOGGER_RECORD"
EOF
    chmod +x "$fake/logger"

    local arg want_status want_log
    while IFS=';' read -r arg want_status want_log; do
        local record=$work/logger-record
        : >"$record"
        local args=()
        [ -n "$arg" ] && args=("$arg")
        local status=0
        LOGGER_RECORD=$record PATH="$fake:$PATH" ID_VENDOR_ID=0781 ID_MODEL_ID=5567 \
            ID_SERIAL_SHORT=4C530001 DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1 \
            DEVNAME=/dev/bus/usb/001/004 BUSNUM=001 DEVNUM=004 STORAGE_DEVICES="/dev/sdb /dev/sdb1" \
            "$script" "${args[@]}" \
            >"$work/out.txt" 2>"$work/err.txt" || status=$?
        local logged
        logged=$(cat "$record")
        local name="storagehook.sh ${arg:-(no argument)}"
        if [ "$status" != "$want_status" ] || [ "$logged" != "$want_log" ] || [ -s "$work/out.txt" ]; then
            fail "$name: status $status (want $want_status), logged '$logged' (want '$want_log')"
        elif [ "$want_status" = 2 ] && ! grep -q '^usage: .*connect|disconnect' "$work/err.txt"; then
            fail "$name: no usage line on standard error"
        elif [ "$want_status" = 0 ] && [ -s "$work/err.txt" ]; then
            fail "$name: wrote to standard error"
        else
            pass "$name: status $status, logged '${logged:-nothing}'"
        fi
    done <<'EOF'
connect;0;-t|storagehook|USB storage device connected: 0781:5567 serial 4C530001 at /devices/pci0000:00/0000:00:14.0/usb1/1-1 (/dev/bus/usb/001/004), disks: /dev/sdb /dev/sdb1|
disconnect;0;-t|storagehook|USB storage device disconnected: 0781:5567 serial 4C530001 at /devices/pci0000:00/0000:00:14.0/usb1/1-1 (/dev/bus/usb/001/004), disks: /dev/sdb /dev/sdb1|
;2;
status;2;
CONNECT;2;
EOF
}

echo "== install from $build"
check_install "build dir" "$build" "$work/destdir"
echo "== package"
check_package
echo "== example control script"
check_control_script

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all install and package checks passed"
