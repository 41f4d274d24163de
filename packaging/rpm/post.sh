# The scriptlets of the systemd macros (%systemd_post, %systemd_preun,
# %systemd_postun) for the timer, shipped disabled: the preset decides on
# first install, and it says disable.
if [ $1 -eq 1 ]; then
    systemd-tmpfiles --create pelmotrine.conf >/dev/null 2>&1 || :
    systemctl --no-reload preset pelmotrine.timer >/dev/null 2>&1 || :
fi
