# Package removal, not an upgrade: the timer is disabled and stopped.
if [ $1 -eq 0 ]; then
    systemctl --no-reload disable --now pelmotrine.timer pelmotrine.service >/dev/null 2>&1 || :
fi
