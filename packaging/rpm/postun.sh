# systemd forgets the removed units, or reads the upgraded ones.
systemctl daemon-reload >/dev/null 2>&1 || :
# Removal, not an upgrade: a failed run is forgotten, and the metrics in
# the node exporter's folder go with the package.
if [ $1 -eq 0 ]; then
    systemctl reset-failed pelmotrine.service pelmotrine.timer >/dev/null 2>&1 || :
    rm -f /var/lib/prometheus/node-exporter/pelmotrine.prom
fi
