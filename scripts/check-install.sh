#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what is installed and what is packaged:
#   bash scripts/check-install.sh BUILD_DIR
#
# - BUILD_DIR (its own prefix) and the package's /usr tree install into a
#   DESTDIR exactly the expected files with the expected modes, and the
#   unit, man pages and example name each other's installed paths;
# - the man pages render without a single warning;
# - the unit passes systemd-analyze verify against the DESTDIR install,
#   and is a notify service started in the foreground;
# - the .deb holds exactly the DESTDIR files, installs into and is removed
#   from a throwaway root with dpkg, and lintian finds nothing new;
# - the example control script is valid sh and logs through logger, with
#   the device's identity from its environment;
# - a C program and a CMake project build and run against libkernpack as
#   installed into the DESTDIR, to another prefix than the configured one,
#   and by dpkg (tests/kernpack/lib/);
# - the Python module imports from the DESTDIR and from the dpkg root, and
#   its tests (tests/kernpack/python/) pass there on the golden table.
#
# Everything happens in a scratch directory under BUILD_DIR; the machine's
# own system is never written. Parts whose tools are missing are skipped
# with a message (also added to the file CHECK_SKIPS names, if set).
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
# With CHECK_SKIPS set (make check), the reason also goes to that file.
skip() {
    echo "SKIP: $*"
    if [ -n "${CHECK_SKIPS:-}" ]; then
        echo "check-install: $*" >>"$CHECK_SKIPS"
    fi
}
have() { command -v "$1" >/dev/null 2>&1; }

unit=diskwatchd.service
# Set from the tree that check_install installs: its library directory
# (relative to the prefix), the project's version, the build type's name in
# CMake's exported files, and the library's package, named after the
# soname as Debian wants.
libdir=lib version=0 config=noconfig library=libkernpack0 packages="" python_dir=""

cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"
}

# The files of one package, as "mode path" relative to DESTDIR.
package_files() {
    local prefix=${1#/} unit_dir=${2#/} package=$3
    local doc=$prefix/share/doc/$package lib=${1#/}/$libdir
    echo "644 $doc/changelog.gz"
    echo "644 $doc/copyright"
    if [ "$package" = kernpack ]; then
        echo "755 $prefix/bin/kernpack"
        echo "644 $prefix/share/man/man1/kernpack.1.gz"
    elif [ "$package" = "$library" ]; then
        echo "644 $lib/libkernpack.so.$version"
        echo "777 $lib/libkernpack.so.${version%%.*}"
    elif [ "$package" = libkernpack-dev ]; then
        echo "777 $lib/libkernpack.so"
        echo "644 $lib/libkernpack.a"
        echo "644 $prefix/include/kernpack.h"
        echo "644 $prefix/share/man/man3/kernpack.3.gz"
        echo "644 $lib/pkgconfig/kernpack.pc"
        local f
        for f in config config-version targets "targets-$config"; do
            echo "644 $lib/cmake/kernpack/kernpack-$f.cmake"
        done
    elif [ "$package" = python3-kernpack ]; then
        echo "644 $prefix/$python_dir/kernpack$python_suffix"
        echo "644 $prefix/$python_dir/kernpack.pyi"
    else
        echo "755 $prefix/sbin/diskwatchd"
        echo "644 $prefix/share/man/man8/diskwatchd.8.gz"
        echo "644 $unit_dir/$unit"
        echo "755 $doc/examples/storagehook.sh"
    fi
}

# The files an install must give: every package's, or all but the daemon's.
expected_files() {
    local prefix=$1 unit_dir=$2 with_daemon=$3
    {
        package_files "$prefix" "$unit_dir" kernpack
        package_files "$prefix" "$unit_dir" "$library"
        package_files "$prefix" "$unit_dir" libkernpack-dev
        package_files "$prefix" "$unit_dir" python3-kernpack
        if [ "$with_daemon" = ON ]; then
            package_files "$prefix" "$unit_dir" diskwatchd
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
    for page in "$root"/share/man/man1/kernpack.1.gz "$root"/share/man/man3/kernpack.3.gz \
        "$root"/share/man/man8/diskwatchd.8.gz; do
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
    if [ "$exec_start" = "$prefix/sbin/diskwatchd --foreground" ] &&
        [ -x "$destdir$prefix/sbin/diskwatchd" ]; then
        pass "unit starts the installed $exec_start"
    else
        fail "unit's ExecStart '$exec_start' is not the installed $prefix/sbin/diskwatchd --foreground"
    fi
    if grep -qx 'Type=notify' "$unit" && grep -qx 'Restart=on-failure' "$unit" &&
        grep -qx 'KillMode=mixed' "$unit" && grep -qx 'StandardError=journal' "$unit"; then
        pass "unit is a notify service with its errors in the journal, restarted on failure, stopped by a SIGTERM to the daemon alone"
    else
        fail "unit lacks Type=notify, Restart=on-failure, KillMode=mixed or StandardError=journal"
    fi
    # The script must be able to mount where everyone sees it.
    local directive sandboxed=""
    for directive in ProtectSystem PrivateMounts PrivateTmp ProtectHome; do
        grep -q "^$directive=" "$unit" && sandboxed="$sandboxed $directive="
    done
    if [ -z "$sandboxed" ]; then
        pass "unit leaves the control script free to mount for the system"
    else
        fail "unit sets$sandboxed, which keeps the control script from mounting for the system"
    fi
    # Installing the package alone starts nothing until the administrator's
    # script is there.
    if grep -qx 'ConditionFileIsExecutable=/usr/bin/storagehook.sh' "$unit"; then
        pass "unit starts only with an executable /usr/bin/storagehook.sh"
    else
        fail "unit lacks ConditionFileIsExecutable=/usr/bin/storagehook.sh"
    fi
    local page example=$prefix/share/doc/diskwatchd/examples/storagehook.sh
    page=$(zcat "$destdir$prefix/share/man/man8/diskwatchd.8.gz")
    if grep -qF "$example" <<<"$page" && grep -qF "$unit_dir/diskwatchd.service" <<<"$page"; then
        pass "diskwatchd(8) names the installed example and unit"
    else
        fail "diskwatchd(8) does not name $example and $unit_dir/diskwatchd.service"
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

# libkernpack as another project uses it, installed below `root` with the
# paths of `tree`'s configuration, compiled with that tree's compilers.
check_library_consumer() {
    local what=$1 root=$2 tree=$3
    local scratch
    scratch=$(mktemp -d "$work/consumer.XXXXXX")
    if bash "$src/tests/kernpack/lib/consumer_test.sh" "$root" \
        "$(cache_value CMAKE_INSTALL_PREFIX "$tree")" "$libdir" "$version" "$src" \
        "$(cache_value CMAKE_C_COMPILER "$tree")" "$(cache_value CMAKE_CXX_COMPILER "$tree")" \
        "$scratch" >"$work/consumer.log" 2>&1; then
        pass "$what: a C program and a CMake project build and run against libkernpack"
    else
        fail "$what: a program against libkernpack"
    fi
    sed 's/^/    /' "$work/consumer.log"
}

# The Python module as installed below `root` with the paths of `tree`'s
# configuration: imported, and its tests run on the golden table (written by
# BUILD_DIR's kernpack_golden_table), against the kernpack installed beside it.
check_python_module() {
    local what=$1 root=$2 tree=$3
    local prefix dir golden table=$build/tests/kernpack/api/kernpack_golden_table
    prefix=$(cache_value CMAKE_INSTALL_PREFIX "$tree")
    dir=$root$prefix/$python_dir
    local run=(env PYTHONPATH="$dir" LD_LIBRARY_PATH="$root$prefix/$libdir" /usr/bin/python3)
    if "${run[@]}" -c 'import kernpack' >"$work/python.log" 2>&1; then
        pass "$what: python3 -c 'import kernpack' finds the installed module"
    else
        fail "$what: python3 -c 'import kernpack'"
        cat "$work/python.log"
        return
    fi
    if "${run[@]}" "$src/examples/libkernpack/roundtrip.py" >"$work/python.log" 2>&1; then
        pass "$what: examples/libkernpack/roundtrip.py runs against the installed module"
    else
        fail "$what: examples/libkernpack/roundtrip.py"
        cat "$work/python.log"
    fi
    if ! /usr/bin/python3 -c 'import pytest' 2>/dev/null; then
        skip "$what: pytest (python3-pytest) not installed: the module's tests not run"
        return
    fi
    if [ ! -x "$table" ]; then
        skip "$what: $table not built: the module's tests not run"
        return
    fi
    golden=$(mktemp -d "$work/golden.XXXXXX")
    "$table" "$golden" || {
        fail "$what: the golden table written"
        return
    }
    if env PYTHONPATH="$dir" LD_LIBRARY_PATH="$root$prefix/$libdir" KERNPACK_GOLDEN_DIR="$golden" \
        KERNPACK_MODULE_DIR="$dir" KERNPACK_BIN="$root$prefix/bin/kernpack" \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider "$src/tests/kernpack/python" \
        >"$work/python.log" 2>&1; then
        pass "$what: the Python module's tests pass ($(tail -n 1 "$work/python.log"))"
    else
        fail "$what: the Python module's tests"
        sed 's/^/    /' "$work/python.log"
    fi
}

# `cmake --install --prefix` to another place than the configured prefix:
# kernpack.pc and the CMake package files find the library there.
check_relocated_install() {
    local tree=$1 relocated=$work/relocated
    local manifest=$tree/install_manifest.txt kept=$work/kept_manifest.txt
    rm -f "$kept"
    [ -e "$manifest" ] && cp -p "$manifest" "$kept"
    cmake --install "$tree" --prefix "$relocated" >"$work/install.log" 2>&1
    local status=$?
    if [ -e "$kept" ]; then mv -f "$kept" "$manifest"; else rm -f "$manifest"; fi
    if [ "$status" -ne 0 ]; then
        fail "cmake --install --prefix $relocated"
        cat "$work/install.log"
        return
    fi
    local scratch
    scratch=$(mktemp -d "$work/consumer.XXXXXX")
    if bash "$src/tests/kernpack/lib/consumer_test.sh" "" "$relocated" "$libdir" "$version" "$src" \
        "$(cache_value CMAKE_C_COMPILER "$tree")" "$(cache_value CMAKE_CXX_COMPILER "$tree")" \
        "$scratch" >"$work/consumer.log" 2>&1; then
        pass "installed with --prefix elsewhere: a C program and a CMake project build and run"
    else
        fail "installed with --prefix elsewhere: a program against libkernpack"
    fi
    sed 's/^/    /' "$work/consumer.log"
}

# Installs BUILD_DIR into a DESTDIR and checks the result.
check_install() {
    local what=$1 tree=$2 destdir=$3
    local prefix unit_dir with_daemon
    prefix=$(cache_value CMAKE_INSTALL_PREFIX "$tree")
    unit_dir=$(cache_value SYSTEMD_UNIT_DIR "$tree")
    with_daemon=$(cache_value BUILD_DISKWATCHD "$tree")
    libdir=$(cache_value CMAKE_INSTALL_LIBDIR "$tree")
    version=$(cache_value CMAKE_PROJECT_VERSION "$tree")
    config=$(cache_value CMAKE_BUILD_TYPE "$tree")
    config=${config,,}
    config=${config:-noconfig}
    library=libkernpack${version%%.*}
    packages="kernpack diskwatchd $library libkernpack-dev python3-kernpack"
    python_dir=$(cache_value PYTHON_INSTALL_DIR "$tree")
    python_suffix=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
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
    check_library_consumer "$what" "$destdir" "$tree"
    check_python_module "$what" "$destdir" "$tree"
    if [ "$with_daemon" = ON ]; then
        check_cross_references "$destdir" "$prefix" "$unit_dir"
        check_unit "$destdir" "$unit_dir"
    fi
}

# "mode owner path" of every file of a .deb; directories come with the files.
deb_files() {
    dpkg-deb --contents "$1" | awk '$1 !~ /^d/ {
        mode = 0
        for (i = 2; i <= 10; i++) {
            mode = mode * 2 + (substr($1, i, 1) != "-")
        }
        path = $6
        sub(/^\.\//, "", path)
        printf "%o %s %s\n", mode, $2, path
    }' | sort -k3
}

# Each package holds exactly its share of the DESTDIR files, owned by root,
# and together they hold all of them.
check_package_contents() {
    local package deb
    : >"$work/deb-all.txt"
    for package in $packages; do
        deb=${debs[$package]}
        deb_files "$deb" >"$work/deb-$package.txt"
        package_files /usr "$unit_dir_usr" "$package" | awk '{ print $1, "root/root", $2 }' |
            sort -k3 >"$work/expected-deb-$package.txt"
        same_list "package $package holds exactly its files, owned by root" \
            "$work/expected-deb-$package.txt" "$work/deb-$package.txt"
        awk '{ print $1, $3 }' "$work/deb-$package.txt" >>"$work/deb-all.txt"
    done
    sort -o "$work/deb-all.txt" "$work/deb-all.txt"
    same_list "the packages together hold exactly the DESTDIR files" \
        "$work/installed-usr.txt" "$work/deb-all.txt"
}

# The daemon links libudev and both programs and the library the C
# library; a package that does not say so installs where they cannot run.
# The packer must not pull in libudev, and the development package needs
# the library of its very version.
check_package_fields() {
    local package deb name depends
    for package in $packages; do
        deb=${debs[$package]}
        name=$(dpkg-deb --field "$deb" Package)
        depends=$(dpkg-deb --field "$deb" Depends)
        if [ "$name" = "$package" ]; then
            pass "package $name, version $(dpkg-deb --field "$deb" Version)"
        else
            fail "package is named '$name', not $package"
        fi
        local has_udev=no
        grep -Eq '(^|, )libudev1( |,|$)' <<<"$depends" && has_udev=yes
        if [ "$package" = python3-kernpack ]; then
            if grep -q "$library (>= $version)" <<<"$depends" && grep -q 'python3 (>= ' <<<"$depends" &&
                grep -q 'python3 (<< ' <<<"$depends" && grep -Eq '(^|, )libc6( |,|$)' <<<"$depends"; then
                pass "python3-kernpack depends on $depends"
            else
                fail "python3-kernpack's Depends '$depends' lacks $library (>= $version), its python3 or libc6"
            fi
        elif [ "$package" = libkernpack-dev ]; then
            if [ "$depends" = "$library (= $version)" ]; then
                pass "libkernpack-dev depends on $depends"
            else
                fail "libkernpack-dev's Depends '$depends' is not '$library (= $version)'"
            fi
        elif ! grep -Eq '(^|, )libc6( |,|$)' <<<"$depends"; then
            fail "$package's Depends '$depends' lacks libc6"
        elif [ "$package" = diskwatchd ] && [ "$has_udev" = no ]; then
            fail "diskwatchd's Depends '$depends' lacks libudev1"
        elif [ "$package" = kernpack ] && [ "$has_udev" = yes ]; then
            fail "kernpack's Depends '$depends' pulls in libudev1"
        else
            pass "$package depends on $depends"
        fi
    done
}

# Only the daemon has maintainer scripts: sh, valid, with set -e, and
# executable. The library has its trigger for ldconfig and its shlibs file
# instead.
check_maintainer_scripts() {
    local package script control=$work/control
    for package in $packages; do
        rm -rf "$control"
        dpkg-deb --control "${debs[$package]}" "$control"
        if [ "$package" = "$library" ]; then
            check_library_control "$control"
        fi
        for script in preinst postinst prerm postrm; do
            local path=$control/$script
            if [ "$package" != diskwatchd ]; then
                [ -e "$path" ] && fail "$package has a $script, and nothing to do in it"
                continue
            fi
            if [ "$script" = preinst ]; then
                [ -e "$path" ] && fail "diskwatchd has a preinst, and nothing to do in it"
                continue
            fi
            if [ ! -f "$path" ]; then
                fail "diskwatchd has no $script"
            elif [ "$(stat -c %a "$path")" != 755 ] || [ "$(head -n 1 "$path")" != '#!/bin/sh' ] ||
                ! grep -qx 'set -e' "$path"; then
                fail "diskwatchd's $script is not an executable '#!/bin/sh' script with set -e"
            else
                quiet_run "diskwatchd's $script is valid sh (sh -n)" sh -n "$path"
                cp "$path" "$work/$script"
            fi
        done
    done

}

check_library_control() {
    local control=$1
    local shlibs="libkernpack ${version%%.*} $library (>= $version)"
    if [ "$(cat "$control/shlibs" 2>/dev/null)" = "$shlibs" ]; then
        pass "$library's shlibs: $shlibs"
    else
        fail "$library's shlibs is '$(cat "$control/shlibs" 2>/dev/null)', not '$shlibs'"
    fi
    local first want_names names
    first=$(head -n 1 "$control/symbols" 2>/dev/null)
    want_names=$(sed -n 's/^ *\(kernpack_[a-z0-9_]*\);$/\1/p' "$src/kernpack/lib/kernpack.map" | sort)
    names=$(sed -n 's/^ \(kernpack_[a-z0-9_]*\)@KERNPACK_[0-9]* [0-9.]*$/\1/p' "$control/symbols" 2>/dev/null | sort)
    if [ "$first" = "libkernpack.so.${version%%.*} $library #MINVER#" ] && [ "$names" = "$want_names" ]; then
        pass "$library's symbols file lists every exported name with its version"
    else
        fail "$library's symbols file: '$first', names '$(tr '\n' ' ' <<<"$names")'"
    fi
    if grep -qx 'activate-noawait ldconfig' "$control/triggers" 2>/dev/null; then
        pass "$library runs ldconfig through its trigger"
    else
        fail "$library has no trigger for ldconfig"
    fi
}

# Stand-ins for systemctl and the deb-systemd helpers: each call is one line
# in $SYSTEMD_CALLS. "systemctl is-active" answers with $FAKE_ACTIVE, and the
# unit counts as never seen, so "was-enabled" is true.
make_systemd_stand_ins() {
    local fake=$1 tool
    mkdir -p "$fake"
    for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
        cat >"$fake/$tool" <<'EOF'
#!/bin/sh
echo "${0##*/} $*" >>"$SYSTEMD_CALLS"
case "$*" in
*is-active*) exit "${FAKE_ACTIVE:-1}" ;;
esac
exit 0
EOF
        chmod +x "$fake/$tool"
    done
}

# Compares the recorded calls of one step with what it must do.
expect_calls() {
    local what=$1 want=$2 got
    got=$(cat "$work/calls" 2>/dev/null)
    if [ "$got" = "$want" ]; then
        pass "$what"
    else
        fail "$what"
        echo "    want: $(tr '\n' ';' <<<"$want")"
        echo "    got:  $(tr '\n' ';' <<<"$got")"
    fi
    : >"$work/calls"
}

# The scripts on a system where systemd runs: in a private mount namespace
# with a tmpfs on /run that holds /run/systemd/system, and the stand-ins
# first on PATH, so the machine's own systemd is never asked anything.
check_scripts_on_running_system() {
    if [ "$(id -u)" -ne 0 ] || ! have unshare || ! unshare -m true 2>/dev/null; then
        skip "not root or no mount namespace: the scripts not run as on a system with systemd"
        return
    fi
    [ -f "$work/postinst" ] && [ -f "$work/prerm" ] && [ -f "$work/postrm" ] || return
    local fake=$work/fake-systemd
    make_systemd_stand_ins "$fake"
    local step_file=$work/steps.txt
    # One step per line: script;arguments;FAKE_ACTIVE;the calls it must make.
    cat >"$step_file" <<EOF
postinst;configure;1;deb-systemd-helper unmask $unit|deb-systemd-helper --quiet was-enabled $unit|deb-systemd-helper enable $unit|systemctl --system daemon-reload|deb-systemd-invoke start $unit
prerm;upgrade 0.1.0;0;systemctl --quiet is-active $unit|deb-systemd-invoke stop $unit
postinst;configure 0.1.0;1;deb-systemd-helper unmask $unit|deb-systemd-helper --quiet was-enabled $unit|deb-systemd-helper enable $unit|systemctl --system daemon-reload|deb-systemd-invoke start $unit
prerm;upgrade 0.1.0;1;systemctl --quiet is-active $unit|deb-systemd-invoke stop $unit
postinst;configure 0.1.0;1;deb-systemd-helper unmask $unit|deb-systemd-helper --quiet was-enabled $unit|deb-systemd-helper enable $unit|systemctl --system daemon-reload
prerm;remove;0;deb-systemd-invoke stop $unit
postrm;remove;1;systemctl --system daemon-reload|deb-systemd-helper mask $unit
postrm;purge;1;deb-systemd-helper purge $unit|deb-systemd-helper unmask $unit
EOF
    local names=("first install: enabled, systemd reloaded, started (the unit's condition decides)"
        "upgrade of a running daemon: stopped first"
        "after that upgrade: started again"
        "upgrade of a stopped daemon: stopped"
        "after that upgrade: not started"
        "removal: stopped first"
        "after removal: systemd reloaded, the unit masked"
        "purge: the enablement purged and the mask dropped")
    # The steps run in order in one namespace, so the mark that an upgrade
    # leaves in /run reaches the postinst after it.
    # shellcheck disable=SC2016 # expanded by the inner shell
    WORK=$work FAKE=$fake STEPS=$step_file unshare -m sh -c '
        set -e
        mount --make-rprivate /
        mount -t tmpfs none /run
        mkdir -p /run/systemd/system
        n=0
        while IFS=";" read -r script args active want; do
            n=$((n + 1))
            : >"$WORK/calls"
            # shellcheck disable=SC2086
            env -u DPKG_ROOT PATH="$FAKE:$PATH" SYSTEMD_CALLS="$WORK/calls" FAKE_ACTIVE="$active" \
                sh "$WORK/$script" $args >/dev/null 2>&1 || echo "status $?" >>"$WORK/calls"
            mv "$WORK/calls" "$WORK/calls.$n"
        done <"$STEPS"
    ' 2>"$work/unshare.err"
    if [ -s "$work/unshare.err" ]; then
        fail "the scripts could not be run in a private namespace"
        cat "$work/unshare.err"
        return
    fi
    local n=0 script args want
    while IFS=';' read -r script args _ want; do
        mv -f "$work/calls.$((n + 1))" "$work/calls" 2>/dev/null || : >"$work/calls"
        expect_calls "$script $args: ${names[$n]}" "$(tr '|' '\n' <<<"$want")"
        n=$((n + 1))
    done <"$step_file"
}

# dpkg with its own root and log never reads or writes the machine's
# package database. The scripts run outside a chroot (the throwaway root has
# no shell) with DPKG_ROOT set, so they touch no running systemd, and the
# stand-ins record what they ask of the helpers. The dependencies are not in
# the throwaway root, which is all that --force-depends forgives.
check_dpkg_install() {
    local root=$work/dpkg-root
    local admin=$root/var/lib/dpkg
    mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
    touch "$admin/status" "$admin/available"
    local fake=$work/fake-systemd
    make_systemd_stand_ins "$fake"
    : >"$work/calls"
    local dpkg_env=(env PATH="$fake:$PATH" SYSTEMD_CALLS="$work/calls")
    local dpkg_args=(--root="$root" --log="$work/dpkg.log" --force-depends --force-script-chrootless)
    local all_debs=() package
    for package in $packages; do
        all_debs+=("${debs[$package]}")
    done
    if ! "${dpkg_env[@]}" dpkg "${dpkg_args[@]}" -i "${all_debs[@]}" >"$work/dpkg.out" 2>&1; then
        fail "dpkg installs every package into a throwaway root"
        cat "$work/dpkg.out"
        return
    fi
    (cd "$root" && find . ! -type d ! -path './var/*' ! -path ./dpkg.log -printf '%m %P\n') |
        sort >"$work/dpkg-installed.txt"
    same_list "dpkg installs exactly the packages' files into a throwaway root" \
        "$work/installed-usr.txt" "$work/dpkg-installed.txt"
    check_library_consumer "packages installed by dpkg" "$root" "$work/package/deb-tree"
    check_python_module "packages installed by dpkg" "$root" "$work/package/deb-tree"
    expect_calls "install into a root: the unit enabled there, no running systemd asked" \
        "deb-systemd-helper unmask $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper enable $unit"
    # shellcheck disable=SC2086 # one word per package
    if ! "${dpkg_env[@]}" dpkg "${dpkg_args[@]}" -r $packages >"$work/dpkg.out" 2>&1; then
        fail "dpkg removes every package from the throwaway root"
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
    expect_calls "removal from a root: the unit masked" "deb-systemd-helper mask $unit"
    # shellcheck disable=SC2086 # one word per package
    if ! "${dpkg_env[@]}" dpkg "${dpkg_args[@]}" -P $packages >"$work/dpkg.out" 2>&1; then
        fail "dpkg purges every package from the throwaway root"
        cat "$work/dpkg.out"
        return
    fi
    expect_calls "purge from a root: the enablement purged and the mask dropped" \
        "deb-systemd-helper purge $unit
deb-systemd-helper unmask $unit"
    local kept=""
    for package in $packages; do
        if dpkg --root="$root" -s "$package" >/dev/null 2>&1 ||
            compgen -G "$admin/info/$package.*" >/dev/null ||
            compgen -G "$admin/info/$package:*" >/dev/null; then
            kept="$kept $package"
        fi
    done
    if [ -n "$kept" ]; then
        fail "dpkg -P leaves a package or its scripts in the throwaway root's database:$kept"
    else
        pass "dpkg -P leaves nothing of any package in the throwaway root's database"
    fi
}

check_lintian() {
    local package deb
    for package in $packages; do
        deb=${debs[$package]}
        lintian --pedantic --display-info --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>/dev/null
        echo "lintian findings on $(basename "$deb"):"
        sed 's/^/    /' "$work/lintian.txt"
        if grep -q '^[EW]: ' "$work/lintian.txt"; then
            fail "lintian: $(grep '^[EW]: ' "$work/lintian.txt")"
        else
            pass "lintian finds no error or warning in $package"
        fi
    done
}

check_package() {
    if ! have cpack || ! have dpkg-deb; then
        skip "cpack or dpkg-deb not installed: no package built"
        return
    fi
    local built
    # Debian's own flags, with warnings as errors.
    if ! built=$(WERROR=ON bash "$src/scripts/package.sh" "$work/package" 2>"$work/package.log" |
        tail -n 5) || [ "$(wc -l <<<"$built")" -ne 5 ]; then
        fail "scripts/package.sh builds the five packages"
        cat "$work/package.log"
        return
    fi
    local destdir=$work/destdir-usr
    check_install "package tree" "$work/package/deb-tree" "$destdir" || return
    declare -gA debs
    local package n=0
    for package in $packages; do
        n=$((n + 1))
        debs[$package]=$(sed -n "${n}p" <<<"$built")
    done
    pass "scripts/package.sh builds $(for p in $packages; do basename "${debs[$p]}"; done | tr '\n' ' ')with Debian's flags and -Werror"
    cp "$work/installed.txt" "$work/installed-usr.txt"
    unit_dir_usr=$(cache_value SYSTEMD_UNIT_DIR "$work/package/deb-tree")
    case $unit_dir_usr in
    /*) ;;
    *) unit_dir_usr=/usr/$unit_dir_usr ;;
    esac
    check_package_fields
    check_package_contents
    check_maintainer_scripts
    check_scripts_on_running_system
    if [ "$(id -u)" -eq 0 ] && have dpkg; then
        check_dpkg_install
    else
        skip "not root or no dpkg: packages not installed into a throwaway root"
    fi
    if have lintian; then
        check_lintian
    else
        skip "lintian not installed: packages not linted"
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
check_relocated_install "$build"
echo "== package"
check_package
echo "== example control script"
check_control_script

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all install and package checks passed"
