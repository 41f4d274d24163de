# The scriptlets of the systemd macros (%systemd_post, %systemd_preun,
# %systemd_postun) for the timer, shipped disabled: the preset decides on
# first install, and it says disable.
if [ $1 -eq 1 ]; then
    systemd-tmpfiles --create pelmotrine.conf >/dev/null 2>&1 || :
    systemctl --no-reload preset pelmotrine.timer >/dev/null 2>&1 || :
fi
# An upgrade from the first build, whose service read PELMOTRINE_OPTIONS
# from /etc/sysconfig/pelmotrine, keeps those options in the new settings
# file (rpm then keeps an edited old file as .rpmsave).
if [ $1 -gt 1 ] && [ -f /etc/sysconfig/pelmotrine ]; then
    /usr/share/pelmotrine/migrate-settings /etc/sysconfig/pelmotrine /etc/pelmotrine/settings || :
fi
