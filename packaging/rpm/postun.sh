# systemd forgets the removed units, or reads the upgraded ones.
systemctl daemon-reload >/dev/null 2>&1 || :
