#!/bin/sh
# ## The cron wrapper on a sample board: a list with a line that fails and a board that stops
# ## its run while it keeps its pointer file open. Each run is logged with its conference and
# ## time, CR and BEL readable; 0 and 6 count as done; the stopped run ends at its bound and the
# ## lines after it are done; the wrapper ends 1 and mails the runs that were not done. A list
# ## that is all done ends 0 and mails nobody.
#
#   cron_wrapper_test.sh ZAPMARK MAKE_SAMPLE_BASE WRAPPER
set -u
zapmark=$1 make_sample_base=$2 wrapper=$3
t=$(mktemp -d "${TMPDIR:-/tmp}/cron-wrapper.XXXXXX") || exit 1
holder='' stopper=''
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  [ -n "$stopper" ] && kill "$stopper" 2>/dev/null
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$t"
}
trap cleanup EXIT
failed=0
check() {  # check WHAT COMMAND...: the command must succeed
  what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

"$make_sample_base" "$t/bbs" 12 6 >/dev/null &&
  "$make_sample_base" "$t/bbs" 14 6 >/dev/null &&
  "$make_sample_base" "$t/stuck" 13 6 >/dev/null || exit 1
cp "$t/stuck/MWORK/M0013.PTR" "$t/M0013.before"

# A stand-in for mail(1): what it was asked to send.
mkdir "$t/bin"
cat >"$t/bin/mail" <<MAIL
#!/bin/sh
echo "\$@" >"$t/mail.args"
cat >"$t/mail.body"
MAIL
chmod +x "$t/bin/mail"

cat >"$t/runs" <<RUNS
# the board's conferences
/D:$t/bbs /C:12 /M:0 /F:D /S:1
/D:$t/stuck /C:13 /M:0 /F:P /S:1

/D:$t/bbs /C:99 /M:0 /F:D /S:1
/D:$t/bbs /C:14 /M:3 /F:P /S:2
RUNS

# The stuck board: its pointer file open for writing (the run waits for it), and every run on
# it stopped as soon as it shows, and again, as the board's account may.
sleep 600 3>>"$t/stuck/MWORK/M0013.PTR" &
holder=$!
(
  while :; do
    for cmdline in /proc/[0-9]*/cmdline; do
      case $(tr '\0' ' ' <"$cmdline" 2>/dev/null) in
        "$zapmark /D:$t/stuck "*)
          pid=${cmdline#/proc/} pid=${pid%/cmdline}
          kill -STOP "$pid" 2>/dev/null && echo "$pid" >>"$t/stopped" ;;
      esac
    done
    sleep 0.05
  done
) &
stopper=$!

bound=4
start=$(date +%s)
# Each call of the wrapper has a deadline of its own: one that hung would end 137 and fail.
PATH="$t/bin:$PATH" ZAPMARK="$zapmark" ZAPMARK_LOG="$t/log" ZAPMARK_BOUND=$bound \
  MAILTO=sysop@example.org timeout -s KILL 60 "$wrapper" "$t/runs"
status=$?
took=$(($(date +%s) - start))
echo "the wrapper ended $status after $took s; its log:"
sed 's/^/  | /' "$t/log"

check "the wrapper ends 1 when a run was not done" [ "$status" -eq 1 ]
check "the board stopped its run" [ -s "$t/stopped" ]
check "the stopped run's process is gone" sh -c "! kill -0 $(head -n 1 "$t/stopped" 2>/dev/null || echo 0) 2>/dev/null"
check "the stopped run ended at its bound, the job in time ($took s)" [ "$took" -le $((bound + 5 + 4)) ]
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z'
check "conference 12: 6 is done" grep -Eq "^$stamp conference 12: status 6, done$" "$t/log"
check "conference 13: ended at its bound" \
  grep -Eq "^$stamp conference 13: status (124|137), NOT DONE: ended after $bound s, its bound$" "$t/log"
check "conference 99: the failing line" grep -Eq "^$stamp conference 99: status 2, NOT DONE$" "$t/log"
check "conference 14: done after the stopped board" grep -Eq "^$stamp conference 14: status 6, done$" "$t/log"
check "each console line is logged with its conference and time" \
  grep -Eq "^$stamp conference 99:   Error: Unable to open conference pointer file - " "$t/log"
check "BEL is readable" grep -q "conference 12:   <BEL>$" "$t/log"
check "no raw CR or BEL in the log" sh -c "! tr -d '\n' <'$t/log' | grep -q '[[:cntrl:]]'"
check "the stuck board's pointer file is as it was" cmp -s "$t/M0013.before" "$t/stuck/MWORK/M0013.PTR"
check "conference 14 was changed" sh -c "! cmp -s '$t/bbs/MWORK/M0014.PTR' '$t/bbs/MWORK/M0014.BKT'"
check "the mail went to MAILTO" grep -q "^-s zapmark: 2 of 4 runs not done on .* sysop@example.org$" "$t/mail.args"
check "the mail holds the runs not done" \
  sh -c "grep -q 'conference 13: status' '$t/mail.body' && grep -q 'conference 99: status' '$t/mail.body'"
check "and only those" sh -c "! grep -q 'conference 1[24]:' '$t/mail.body'"

# A list that is all done: 0 (the second run on a conference) and no mail.
rm -f "$t/mail.args"
printf '%s\n' "/D:$t/bbs /C:12 /M:0 /F:D /S:1" "/D:$t/bbs /C:14 /M:3 /F:P /S:2" >"$t/good"
PATH="$t/bin:$PATH" ZAPMARK="$zapmark" ZAPMARK_LOG="$t/log" MAILTO=sysop@example.org \
  timeout -s KILL 60 "$wrapper" "$t/good"
status=$?
check "a list all done ends 0" [ "$status" -eq 0 ]
check "0 is done" grep -Eq "^$stamp conference 12: status 0, done$" "$t/log"
check "and mails nobody" [ ! -e "$t/mail.args" ]
exit $failed
