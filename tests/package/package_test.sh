#!/usr/bin/env bash
# The Debian packages, tested without touching the machine's own system.
#   package_test.sh build WORK      scripts/package into WORK/build, unpacked into WORK/root
#   package_test.sh contents WORK   file lists, modes, conffiles, control fields, manual
#                                   pages, lintian, the unit's exposure (systemd-analyze)
#   package_test.sh lifecycle WORK  install, upgrade, remove and purge with dpkg --root
#   package_test.sh installed WORK  both packages installed, the server started from its
#                                   root as the unit starts it, a burn with the installed client
# dpkg --root runs the maintainer scripts with DPKG_ROOT set instead of in a
# chroot, so they act on the temporary root; the last two phases need root.
# The installed phase lays, in a mount namespace of its own, the installed
# /usr/bin over the system's and the root's user and group files over /etc, so
# that the server runs with its built-in paths and changes to the cdwriter
# user that the package made.
# Exit status 77: skipped.
set -euo pipefail

phase=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
root=$work/root

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

expect_eq() {  # what expected actual
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

# owner:group mode of a path, with numeric ids.
meta() { stat -c '%u:%g %a' "$1"; }

# Field 3 of NAME in the tree's passwd or group file.
tree_id() { awk -F: -v name="$3" '$1 == name { print $3 }' "$1/etc/$2"; }

# An empty system for dpkg --root: a dpkg database, the machine's own passwd
# and group (they hold no secrets) and empty shadow files.
fresh_system() {
    local dir=$1
    rm -rf "$dir"
    mkdir -p "$dir/etc" "$dir/var/lib/dpkg/info" "$dir/var/lib/dpkg/updates"
    chmod 0755 "$dir"
    : >"$dir/var/lib/dpkg/status"
    cp /etc/passwd /etc/group "$dir/etc/"
    install -m 0640 /dev/null "$dir/etc/shadow"
    install -m 0640 /dev/null "$dir/etc/gshadow"
}

# dpkg on the system DIR; the libraries and tools the package depends on are
# the machine's, so dpkg is told not to look for them there.
dpkg_root() {  # DIR ARGUMENTS...
    local dir=$1 out
    shift
    out=$(dpkg --root="$dir" --force-script-chrootless --force-depends "$@" 2>&1) ||
        fail "dpkg $*: $out"
}

phase_build() {
    rm -rf "$root" "$work/control" "$work/package.deb" "$work/simulator.deb"
    mkdir -p "$work"
    # Precompiled headers make the package's build faster and leave its
    # programs as they are; scripts/package keeps the setting.
    cmake -S "$top" -B "$work/build" -DLYR_PCH=ON >/dev/null
    local debs deb sim
    debs=$(BUILD_DIR=$work/build "$top/scripts/package" | tail -n 2)
    sim=$(head -n 1 <<<"$debs")
    deb=$(tail -n 1 <<<"$debs")
    [ -f "$deb" ] || fail "scripts/package made no package"
    [ -f "$sim" ] || fail "scripts/package made no simulator package"
    dpkg-deb -x "$deb" "$root"
    dpkg-deb -e "$deb" "$work/control"
    ln -sf "$deb" "$work/package.deb"
    ln -sf "$sim" "$work/simulator.deb"
}

phase_contents() {
    local deb=$work/package.deb
    # Programs, pages, unit and logrotate file; under /etc/Lyrserver exactly
    # the files of data/.
    local expected
    expected=$(
        {
            printf '%s\n' ./usr/bin/lyrserver ./usr/bin/Duveroror ./usr/bin/rtboost \
                ./usr/share/man/man8/lyrserver.8.gz ./usr/share/man/man8/rtboost.8.gz \
                ./usr/share/man/man1/Duveroror.1.gz ./lib/systemd/system/lyrserver.service \
                ./etc/logrotate.d/lyrserver ./usr/share/doc/lyrserver/copyright \
                ./usr/share/doc/lyrserver/changelog.gz
            if [ -f "$top/client/CMakeLists.txt" ]; then
                printf '%s\n' ./usr/bin/lyradesk ./usr/share/man/man1/lyradesk.1.gz
            fi
            (cd "$top/data" && find . -type f | sed 's|^\.|./etc/Lyrserver|')
        } | LC_ALL=C sort
    )
    local listing
    listing=$(dpkg-deb -c "$deb")
    expect_eq "files of the package" "$expected" \
        "$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | LC_ALL=C sort)"

    # Everything belongs to root; programs 0755, other files 0644, directories
    # 0755; nothing is set-user-id.
    local perms owner path
    while read -r perms owner _ _ _ path _; do
        expect_eq "owner of $path" root/root "$owner"
        case $perms:$path in
        d*) expect_eq "mode of $path" drwxr-xr-x "$perms" ;;
        *:./usr/bin/*) expect_eq "mode of $path" -rwxr-xr-x "$perms" ;;
        *) expect_eq "mode of $path" -rw-r--r-- "$perms" ;;
        esac
    done <<<"$listing"

    # Every file under /etc is a conffile, and nothing else is.
    expect_eq conffiles "$(grep '^\./etc/' <<<"$expected" | sed 's|^\.||')" \
        "$(LC_ALL=C sort "$work/control/conffiles")"

    local control=$work/control/control
    local depends
    depends=$(sed -n 's/^Depends: //p' "$control")
    for p in wodim genisoimage growisofs dvd+rw-tools cdrdao mpg123 'libc6 (>= '; do
        grep -qF "$p" <<<"$depends" || fail "Depends lacks $p: $depends"
    done
    grep -q '^Recommends: .*mailx' "$control" || fail "no mail program recommended"
    # The package's version is the one the server announces.
    expect_eq version "$("$root/usr/bin/lyrserver" --version | head -n 1)" \
        "Lyrserver $(sed -n 's/^Version: //p' "$control")"

    # The simulator's package: lyrsim, the names it answers to as links to
    # it with their pages, nothing set-user-id; it goes with this very
    # version of the server.
    local sim=$work/simulator.deb simroot=$work/simroot
    rm -rf "$simroot"
    dpkg-deb -x "$sim" "$simroot"
    local names=(cdrecord-dummy growisofs-dummy dvd+rw-format-dummy cdrdao-dummy \
        Duveroror-dummy mkisofs-dummy)
    expected=$(
        {
            printf '%s\n' ./usr/bin/lyrsim ./usr/share/man/man1/lyrsim.1.gz \
                ./usr/share/doc/lyrserver-simulator/copyright \
                ./usr/share/doc/lyrserver-simulator/changelog.gz
            for name in "${names[@]}"; do
                printf '%s\n' "./usr/bin/$name" "./usr/share/man/man1/$name.1.gz"
            done
        } | LC_ALL=C sort
    )
    expect_eq "files of the simulator package" "$expected" \
        "$(dpkg-deb -c "$sim" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)"
    for name in "${names[@]}"; do
        expect_eq "link $name" lyrsim "$(readlink "$simroot/usr/bin/$name")"
    done
    [ -z "$(find "$simroot" -perm /6000)" ] || fail "set-user-id files in the simulator package"
    grep -q "^Depends: .*lyrserver (= $(sed -n 's/^Version: //p' "$control"))" \
        <(dpkg-deb -f "$sim") || fail "the simulator does not depend on this server"

    # The manual pages render without a warning.
    local page warnings
    for page in "$root"/usr/share/man/man*/*.gz "$simroot"/usr/share/man/man1/lyrsim.1.gz; do
        warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
            man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
        expect_eq "warnings of $(basename "$page")" "" "$warnings"
    done

    # lintian finds nothing to warn about in either package (its notes
    # about running as root aside); the licence is a placeholder it does not
    # judge.
    if command -v lintian >/dev/null; then
        local found
        found=$(lintian --tag-display-limit 0 "$deb" "$sim" 2>&1 |
            grep -v '^running with root privileges is not recommended!$') || true
        expect_eq "lintian" "" "$found"
    else
        echo "no lintian: the packages are not checked by it"
    fi

    # How exposed the service is, by the unit alone.
    if command -v systemd-analyze >/dev/null; then
        local exposure
        exposure=$(systemd-analyze security --offline=yes --no-pager \
            "$root/lib/systemd/system/lyrserver.service" 2>&1 | grep 'Overall exposure level') ||
            fail "systemd-analyze security gave no exposure level"
        echo "systemd-analyze security: $exposure"
    else
        echo "no systemd-analyze: the unit's exposure is not measured"
    fi
}

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: dpkg --root and the cdwriter user need root"
        exit 77
    fi
}

phase_lifecycle() {
    need_root
    local r=$work/system
    local host_users
    host_users=$(md5sum /etc/passwd /etc/group)
    fresh_system "$r"
    dpkg_root "$r" -i "$work/package.deb"
    local uid gid
    uid=$(tree_id "$r" passwd cdwriter)
    gid=$(tree_id "$r" group cdwriter)
    [ -n "$uid" ] && [ -n "$gid" ] || fail "no user and group cdwriter"
    [ "$uid" -lt 1000 ] || fail "cdwriter is no system user: uid $uid"
    expect_eq "the cdwriter entry" \
        "cdwriter:x:$uid:$gid:Lyrserver CD recording server:/home/Lyrserver:/usr/sbin/nologin" \
        "$(grep '^cdwriter:' "$r/etc/passwd")"
    if grep -q '^cdrom:' "$r/etc/group"; then
        grep -Eq '^cdrom:[^:]*:[^:]*:(.*,)?cdwriter(,|$)' "$r/etc/group" ||
            fail "cdwriter is not in group cdrom"
    fi

    # The directories and the accounts file as the server checks them once it
    # runs as cdwriter.
    local expected=(
        "/var/spool/Lyrserver $uid:$gid 750"
        "/var/log/Lyrserver $uid:$gid 750"
        "/home/Lyrserver 0:$gid 1770"
        "/home/Lyrserver/bin 0:0 755"
        "/etc/Lyrserver 0:$gid 1775"
        "/etc/Lyrserver/export 0:0 755"
        "/etc/Lyrserver/accounts $uid:$gid 600"
        "/etc/Lyrserver/config 0:0 644"
        "/etc/Lyrserver/greeting 0:$gid 664"
        "/etc/Lyrserver/waitForCD 0:$gid 664"
    )
    local line
    for line in "${expected[@]}"; do
        set -- $line
        expect_eq "owner and mode of $1" "$2 $3" "$(meta "$r$1")"
    done
    [ -s "$r/etc/Lyrserver/accounts" ] && fail "the new accounts file is not empty"
    # The server may not write its configuration: it is not empty, so that
    # the server reads it instead of writing its defaults into it.
    grep -q '^# Configuration of Lyrserver' "$r/etc/Lyrserver/config" ||
        fail "no configuration: $(cat "$r/etc/Lyrserver/config")"

    # As cdwriter: a user's project folder and a new accounts file can be
    # made, but root's configuration and the folder of the set-user-id
    # copies can neither be replaced nor moved away.
    as_cdwriter() { setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@" 2>/dev/null; }
    if as_cdwriter test -x "$r/home/Lyrserver"; then
        as_cdwriter mkdir "$r/home/Lyrserver/bob" || fail "cdwriter cannot make a project folder"
        as_cdwriter sh -c "echo x >'$r/etc/Lyrserver/accounts.new'" ||
            fail "cdwriter cannot write a new accounts file"
        as_cdwriter mv "$r/etc/Lyrserver/accounts.new" "$r/etc/Lyrserver/config" &&
            fail "cdwriter replaced the configuration"
        as_cdwriter mv "$r/home/Lyrserver/bin" "$r/home/Lyrserver/old" &&
            fail "cdwriter moved the folder of the set-user-id copies"
        rm -rf "$r/home/Lyrserver/bob" "$r/etc/Lyrserver/accounts.new"
    else
        echo "the work directory cannot be reached by another user: cdwriter's rights not tried"
    fi
    [ -L "$r/etc/systemd/system/multi-user.target.wants/lyrserver.service" ] ||
        fail "the service is not enabled"

    # An upgrade keeps the accounts and the administrator's changes to the
    # pages, and makes no second user.
    local account='alice:$y$hash:alice@example.org'
    echo "$account" >"$r/etc/Lyrserver/accounts"
    chmod 0644 "$r/etc/Lyrserver/accounts"
    echo "changed by the administrator" >>"$r/etc/Lyrserver/messages_de"
    dpkg_root "$r" -i "$work/package.deb"
    expect_eq "cdwriter entries" 1 "$(grep -c '^cdwriter:' "$r/etc/passwd")"
    expect_eq "accounts after the upgrade" "$account" "$(cat "$r/etc/Lyrserver/accounts")"
    expect_eq "accounts mode after the upgrade" "$uid:$gid 600" \
        "$(meta "$r/etc/Lyrserver/accounts")"
    expect_eq "a changed page after the upgrade" "changed by the administrator" \
        "$(tail -n 1 "$r/etc/Lyrserver/messages_de")"

    # Removal: the server's set-user-id copies go at once, the data and the
    # configuration stay.
    mkdir -p "$r/home/Lyrserver/bin" "$r/var/spool/Lyrserver/1"
    install -m 4710 /dev/null "$r/home/Lyrserver/bin/cdrdao"
    echo project >"$r/home/Lyrserver/alice"
    echo export >"$r/etc/Lyrserver/export/disc.iso"
    echo 'portNo = 12411' >"$r/etc/Lyrserver/config"
    dpkg_root "$r" -r lyrserver
    [ -e "$r/home/Lyrserver/bin/cdrdao" ] && fail "removal left the set-user-id cdrdao copy"
    [ -e "$r/usr/bin/lyrserver" ] && fail "removal left the server"
    local kept gone
    for kept in var/spool/Lyrserver/1 home/Lyrserver/alice etc/Lyrserver/accounts \
        etc/Lyrserver/config etc/Lyrserver/messages_de var/log/Lyrserver; do
        [ -e "$r/$kept" ] || fail "removal took /$kept"
    done

    # Purge: the spool, logs, home, accounts, configuration and pages go; what
    # the administrator put into the export directory stays.
    dpkg_root "$r" -P lyrserver
    for gone in var/spool/Lyrserver var/log/Lyrserver home/Lyrserver etc/Lyrserver/accounts \
        etc/Lyrserver/config etc/Lyrserver/messages_de etc/logrotate.d/lyrserver; do
        [ -e "$r/$gone" ] && fail "purge left /$gone"
    done
    [ -f "$r/etc/Lyrserver/export/disc.iso" ] || fail "purge took the export directory's files"
    expect_eq "the machine's own users" "$host_users" "$(md5sum /etc/passwd /etc/group)"
    rm -rf "$r"
}

phase_installed() {
    need_root
    tmp=$(mktemp -d)
    chmod 0755 "$tmp"
    trap 'rm -rf "$tmp"' EXIT
    local r=$tmp/root
    fresh_system "$r"
    # The drives' group, as on every Debian system: the package puts its
    # user into it.
    grep -q '^cdrom:' "$r/etc/group" || groupadd --prefix "$r" --system cdrom
    dpkg_root "$r" -i "$work/package.deb" "$work/simulator.deb"
    if ! unshare --mount --propagation private true 2>/dev/null; then
        echo "skipped: no mount namespace"
        exit 77
    fi
    unshare --mount --propagation private bash ${LYR_TRACE:+-x} "$0" inside "$work" "$tmp"
}

# The status page of the server at port, with the answer's header.
status_page() {
    local page
    exec 3<>"/dev/tcp/127.0.0.1/$1"
    printf 'GET /status.html HTTP/1.0\r\n\r\n' >&3
    page=$(timeout 10 cat <&3) || true
    exec 3<&-
    printf '%s\n' "$page"
}

# Runs in the mount namespace: the tree in place of the system.
phase_inside() {
    local tmp=$3
    local r=$tmp/root
    [ -d "$r/usr/bin" ] || fail "no installed tree in $tmp"
    local uid gid cdrom unit
    uid=$(tree_id "$r" passwd cdwriter)
    gid=$(tree_id "$r" group cdwriter)
    cdrom=$(tree_id "$r" group cdrom)
    unit=$r/lib/systemd/system/lyrserver.service

    # The installed programs, none of them set-user-id: the simulator's
    # stand-ins for the recording tools among them.
    [ -z "$(find "$r/usr/bin" -perm /6000)" ] || fail "set-user-id programs installed"
    if ! mount -t overlay overlay -o "lowerdir=$r/usr/bin:/usr/bin" /usr/bin; then
        echo "skipped: no overlay file system"
        exit 77
    fi
    mount --bind "$r/etc/passwd" /etc/passwd
    mount --bind "$r/etc/group" /etc/group

    if command -v systemd-analyze >/dev/null; then
        # It exits 0 after a key it ignored: any line it prints is a fault.
        local verified
        verified=$(MANPATH=$r/usr/share/man systemd-analyze verify "$unit" 2>&1) ||
            fail "systemd-analyze verify: $verified"
        expect_eq "systemd-analyze verify" "" "$verified"
    else
        echo "no systemd-analyze: the unit is not verified"
    fi

    # The installed configuration, with the tree's directories, a free port
    # and the simulated drives; user and group stay at their defaults.
    # The port: below the range the system takes clients' ports from, and
    # nobody listening on it. Tests beside this one pick theirs the same way,
    # so start_server takes another when the server finds its port held.
    local port first_client_port
    read -r first_client_port _ </proc/sys/net/ipv4/ip_local_port_range
    pick_port() {
        for port in $(shuf -i 10000-$((first_client_port - 1)) -n 20); do
            (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
        done
    }
    pick_port
    printf '%s\n' "simulation = on" "portNo = $port" "spoolDir = $r/var/spool/Lyrserver" \
        "logDir = $r/var/log/Lyrserver" "homeDir = $r/home/Lyrserver" \
        "exportDir = $r/etc/Lyrserver/export" "defaultFilesDir = $r/etc/Lyrserver/default_files" \
        "cdrdaoPath = cdrdao-dummy" "mkisofsPath = mkisofs-dummy" "ejectOnReservation = off" \
        "logLevel = 3" >>"$r/etc/Lyrserver/config"
    local sim=$tmp/sim
    mkdir -p "$sim"
    chown "$uid:$gid" "$sim"
    chmod 0700 "$sim"

    # The server as the unit starts it: its ExecStart as its User and Group,
    # with the supplementary groups given (ids, comma separated) and without
    # any capability.
    local exec_start
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    expect_eq "the unit's user and group" "cdwriter cdwriter" \
        "$(sed -n 's/^User=//p' "$unit") $(sed -n 's/^Group=//p' "$unit")"
    expect_eq "the unit's supplementary groups" cdrom \
        "$(sed -n 's/^SupplementaryGroups=//p' "$unit")"
    local log=$r/var/log/Lyrserver/log
    server=
    start_server() {  # GROUPS
        local attempt
        for attempt in 1 2 3; do
            rm -f "$log"  # the server makes it, as its own
            # shellcheck disable=SC2086 # ExecStart is words
            setpriv --reuid="$uid" --regid="$gid" --groups="$1" --inh-caps=-all \
                --bounding-set=-all --no-new-privs env -i PATH=/usr/bin:/bin \
                LyrserverConfig="$r/etc/Lyrserver/config" pidFile="$tmp/lyrserver.pid" \
                LYRSIM_DIR="$sim" $exec_start >"$tmp/out" 2>&1 &
            server=$!
            for _ in $(seq 300); do
                grep -qs 'waiting for request' "$log" && break
                grep -qs 'cannot bind to port' "$tmp/out" && break
                kill -0 "$server" 2>/dev/null || fail "the server ended: $(cat "$tmp/out" "$log")"
                sleep 0.1
            done
            grep -qs 'cannot bind to port' "$tmp/out" || break
            # Another program took the port meanwhile.
            kill "$server"
            wait "$server" || true
            pick_port
            sed -i "s/^portNo = .*/portNo = $port/" "$r/etc/Lyrserver/config"
        done
        grep -qs "uid = $uid, euid = $uid, gid = $gid, egid = $gid" "$log" ||
            fail "the server does not run as cdwriter: $(cat "$log" "$tmp/out" 2>&1)"
    }
    stop_server() {
        kill -TERM "$server"
        local status=0
        wait "$server" || status=$?
        expect_eq "exit status after SIGTERM" 0 "$status"
    }
    trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
    start_server "$cdrom"

    # It greets a recording client and serves its status page.
    local greeting
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'LyrP\r\n' >&3
    greeting=$(timeout 10 sed '/^OK\|^ERR/q' <&3) || true
    exec 3<&-
    grep -q '^INFO Lyrserver 2\.4\.2' <<<"$greeting" || fail "greeting: $greeting"
    expect_eq "end of the greeting" "OK connected" "$(tail -n 1 <<<"$greeting" | tr -d '\r')"
    local page
    page=$(status_page "$port")
    grep -q '^HTTP/1.0 200 OK' <<<"$page" || fail "status page: $page"
    grep -q 'Server status' <<<"$page" || fail "status page without its title: $page"

    # The installed client burns a small tree with verify on the simulated
    # CD-R, and the disc's image reads back as the tree.
    local tree=$tmp/tree
    mkdir -p "$tree/docs"
    echo "a small tree" >"$tree/readme.txt"
    head -c 300000 /dev/urandom >"$tree/docs/data.bin"
    local burnt
    burnt=$(/usr/bin/lyradesk --server "127.0.0.1:$port" --plain burn --verify "$tree" 2>&1) ||
        fail "lyradesk burn: $burnt
$(cat "$log")"
    local image
    image=$(setpriv --reuid="$uid" --regid="$gid" --clear-groups env LYRSIM_DIR="$sim" \
        /usr/bin/lyrsim image scd0)
    [ -s "$image" ] || fail "no image of the burnt disc: $burnt"
    local file
    for file in readme.txt docs/data.bin; do
        cmp -s "$tree/$file" <(isoinfo -R -i "$image" -x "/$file") ||
            fail "$file reads back changed from the disc"
    done
    expect_eq "files on the disc" "$(cd "$tree" && find . -type f | LC_ALL=C sort)" \
        "$(isoinfo -R -f -i "$image" | while read -r f; do
            [ -d "$tree$f" ] || echo ".$f"
        done | LC_ALL=C sort)"

    # The default texts appear beside the configuration; without root no
    # set-user-id copy of cdrdao is made.
    for file in greeting waitForCD; do
        [ -s "$r/etc/Lyrserver/$file" ] || fail "the server wrote no $file"
    done
    [ -e "$r/home/Lyrserver/bin/cdrdao-dummy" ] && fail "a cdrdao copy without root"

    # The writer's node out of cdwriter's reach: the server started without
    # the cdrom group, and the drive's image belongs to root and cdrom. The
    # configuration error names the device and the group to join.
    stop_server
    chown 0:"$cdrom" "$image"
    chmod 0660 "$image"
    start_server "$gid"
    page=$(status_page "$port")
    local refused="Cannot run /usr/bin/cdrecord-dummy as root, and user cdwriter cannot read"
    refused+=" and write /dev/scd0 (simulated by $image) (group cdrom)."
    grep -qF "$refused" <<<"$page" || fail "status page without the device's error: $page"
    grep -qF "adduser cdwriter cdrom" <<<"$page" || fail "status page without the hint: $(grep -i adduser <<<"$page")"
    local refusal
    refusal=$(/usr/bin/lyradesk --server "127.0.0.1:$port" --plain burn "$tree" 2>&1) &&
        fail "lyradesk burnt without the device: $refusal"

    # logrotate accepts its file and the log directory the server wrote into,
    # laid over the system's /var/log.
    mount -t tmpfs tmpfs /var/log
    mkdir /var/log/Lyrserver
    mount --bind "$r/var/log/Lyrserver" /var/log/Lyrserver
    local rotate
    rotate=$(logrotate -d -s "$tmp/logrotate.state" "$r/etc/logrotate.d/lyrserver" 2>&1) ||
        fail "logrotate: $rotate"
    grep -q '^error' <<<"$rotate" && fail "logrotate: $rotate"
    grep -q 'considering log /var/log/Lyrserver/log$' <<<"$rotate" || fail "logrotate: $rotate"

    stop_server
    dpkg_root "$r" -r lyrserver-simulator lyrserver
    trap - EXIT
}

case $phase in
build) phase_build ;;
contents) phase_contents ;;
lifecycle) phase_lifecycle ;;
installed) phase_installed ;;
inside) phase_inside "$@" ;;
*) fail "unknown phase $phase" ;;
esac
