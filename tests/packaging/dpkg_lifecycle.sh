#!/bin/sh
# dpkg itself installs, reinstalls, removes and purges the package, with its
# maintainer scripts, and finishes an upgrade that stopped at the conffile
# question as the Linux administrator's page says, in a mount namespace where /usr, /etc, /var and /opt
# are overlays whose changes land in a scratch directory and /run is empty
# but for /run/systemd/system. deb-systemd-invoke is a stand-in that logs
# its arguments; the real deb-systemd-helper records the enabling, and
# systemctl runs only offline (--root) for it; adduser makes the service's
# user in the overlay's /etc. The real system is never touched, and what it
# holds does not count: where the package is installed, its user exists or
# its service runs, the overlay is first made to look like a machine that
# never had it. Before the first installation, root owns a data directory
# with a model in it, as a package that ran the service as root left it.
#
# Usage: dpkg_lifecycle.sh BUILD_DIR. Exit 77 (skipped) where there is no
# root, no private mount namespace with overlays, or no dpkg and adduser.
set -eu

build_dir=$1
skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace with overlays"
for program in cpack dpkg dpkg-deb adduser unshare; do
    command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"
done
[ -x /usr/bin/systemctl ] || skip "systemctl is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/vornick-dpkg-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
scratch=$work/scratch
mkdir -p "$scratch" "$work/bin" "$work/deb"

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    exit 1
}
deb=$(ls "$work"/deb/*.deb)

# Mounts one overlay a directory, all of them over the real ones.
cat >"$work/overlays.sh" <<EOF
for d in usr etc var opt; do
    mkdir -p "$scratch/\$d.upper" "$scratch/\$d.work"
    mount -t overlay overlay -o "lowerdir=/\$d,upperdir=$scratch/\$d.upper,workdir=$scratch/\$d.work" "/\$d"
done
EOF
if ! unshare -m --propagation private sh -ec ". '$work/overlays.sh'; touch /usr/bin /var/lib/dpkg/status" \
    >/dev/null 2>&1; then
    skip "no private mount namespace with writable overlays here"
fi
rm -rf "$scratch"
mkdir -p "$scratch"

log=$work/invoke.log
state=$work/state.log
printf '#!/bin/sh\necho "deb-systemd-invoke $*" >> %s\n' "$log" >"$work/bin/deb-systemd-invoke"
printf '#!/bin/sh\ncase "$1" in --root=*) exec /usr/bin/systemctl "$@";; esac\n' >"$work/bin/systemctl"
chmod 700 "$work/bin/deb-systemd-invoke" "$work/bin/systemctl"

config=/etc/opt/VornickServices/VornickServices.cfg
wants=/etc/systemd/system/multi-user.target.wants
cat >"$work/session.sh" <<EOF
set -e
. '$work/overlays.sh'
mount -t tmpfs none /run
mkdir -p /run/systemd/system
# No manual page index to rebuild as the man user.
rm -f /var/lib/man-db/auto-update
export PATH='$work/bin':\$PATH
say() { echo "\$*" >> '$state'; }
step() { echo "\$*" >> '$log'; dpkg "\$@" >/dev/null; }

# The machine as one that never had the package, in the overlay only.
if dpkg-query -W -f '\${Status}' vornick-controller 2>/dev/null | grep -q installed; then
    dpkg --purge --force-all vornick-controller >/dev/null 2>&1 || true
fi
if getent passwd vornick >/dev/null; then userdel vornick; fi
if getent group vornick >/dev/null; then groupdel vornick; fi
rm -rf /opt/VornickServices /etc/opt/VornickServices /var/opt/VornickServices
rm -f "$wants/vornick-controller.service" /var/lib/systemd/deb-systemd-helper-enabled/vornick-controller.service*
: > '$log'

mkdir -p /var/opt/VornickServices/config/FRA
echo 1.0.0 > /var/opt/VornickServices/config/FRA/version.txt
step -i '$deb'
say installed: \$(stat -c '%a %U:%G %n' /var/opt/VornickServices /var/opt/VornickServices/config /var/opt/VornickServices/config/FRA/version.txt)
say user: \$(getent passwd vornick | cut -d: -f1,6,7)
say link: \$(readlink /opt/VornickServices/VornickServices.cfg)
say enabled: \$(ls $wants | grep vornick)
say owners: \$(dpkg-query -S /opt /etc/opt /var/opt 2>&1 | grep -c vornick || true)
echo '; edited' >> $config
step -i '$deb'
say kept: \$(tail -n 1 $config)
# The packaged configuration as dpkg remembers it differs from the one
# being installed, and the administrator's differs from both: dpkg asks,
# finds no answer on standard input and leaves the package unconfigured,
# until the command the Linux administrator's page gives. A machine's
# dpkg.cfg may force an answer: this dpkg has none.
sed -i 's|^ $config [0-9a-f]*\$| $config 00000000000000000000000000000000|' /var/lib/dpkg/status
echo "-i $deb </dev/null" >> '$log'
if dpkg --no-force-confold --no-force-confdef --no-force-confnew -i '$deb' </dev/null >/dev/null 2>'$work/prompt.err'; then
    say prompt: none
else
    say prompt: \$(grep -c 'end of file on stdin at conffile prompt' '$work/prompt.err') \$(dpkg-query -W -f='\${db:Status-Abbrev}' vornick-controller)
fi
step --configure -a --force-confold
say finished: \$(dpkg-query -W -f='\${db:Status-Abbrev}' vornick-controller) \$(tail -n 1 $config) \$(ls /etc/opt/VornickServices)
mkdir /var/opt/VornickServices/config/ENG
echo 2.1.0 > /var/opt/VornickServices/config/ENG/version.txt
step -r vornick-controller
say removed: \$(test -e /opt/VornickServices || echo gone) \$(ls /etc/opt/VornickServices)
step -P vornick-controller
say purged: \$(ls -A /etc/opt) \$(ls -A $wants | grep -c vornick || true) \$(ls -A /var/lib/systemd/deb-systemd-helper-enabled | grep -c vornick || true)
say models: \$(cat /var/opt/VornickServices/config/ENG/version.txt)
say user kept: \$(getent passwd vornick | cut -d: -f1)
EOF
if ! unshare -m --propagation private sh "$work/session.sh" >"$work/session.out" 2>&1; then
    cat "$work/session.out" "$state" 2>/dev/null
    exit 1
fi

cat >"$work/state.expected" <<EOF
installed: 755 vornick:vornick /var/opt/VornickServices 755 vornick:vornick /var/opt/VornickServices/config 644 vornick:vornick /var/opt/VornickServices/config/FRA/version.txt
user: vornick:/var/opt/VornickServices:/usr/sbin/nologin
link: $config
enabled: vornick-controller.service
owners: 0
kept: ; edited
prompt: 1 iU
finished: ii ; edited VornickServices.cfg VornickServices.cfg.dpkg-dist
removed: gone VornickServices.cfg VornickServices.cfg.dpkg-dist
purged: 0 0
models: 2.1.0
user kept: vornick
EOF
cat >"$work/invoke.expected" <<EOF
-i $deb
deb-systemd-invoke start vornick-controller.service
-i $deb
deb-systemd-invoke restart vornick-controller.service
-i $deb </dev/null
--configure -a --force-confold
deb-systemd-invoke restart vornick-controller.service
-r vornick-controller
deb-systemd-invoke stop vornick-controller.service
-P vornick-controller
EOF
status=0
diff -u "$work/state.expected" "$state" || status=1
diff -u "$work/invoke.expected" "$log" || status=1
[ "$status" -eq 0 ] && echo "dpkg installed, upgraded (also past a conffile question), removed and purged the package as expected"
exit "$status"
