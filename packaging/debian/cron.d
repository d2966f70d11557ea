# /etc/cron.d/zapmark: the runs of /etc/zapmark/runs every night at 03:30, as root (see
# zapmark-cron(1)). Nothing runs until /etc/zapmark/runs exists, once zapmark-cron is removed,
# or while the systemd timer zapmark-cron.timer is enabled in its place.
MAILTO=root
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
30 3 * * * root command -v zapmark-cron >/dev/null && [ -e /etc/zapmark/runs ] && [ ! -e /etc/systemd/system/timers.target.wants/zapmark-cron.timer ] && zapmark-cron /etc/zapmark/runs
