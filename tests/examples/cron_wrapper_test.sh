#!/bin/sh
# ## zapmark-cron against lists it must refuse and boards that fight it. A missing, unreadable
# ## or empty list, or a line that is not five switches, ends 2 with a clear word and runs
# ## nothing. A job over a board of 20 conferences (/C:*, in conference order, one with a
# ## partial record) beside a board that keeps its pointer file open for writing, one that
# ## stops its runs, and (as root) one whose MWORK is a link to a directory of root's: each
# ## console line is logged with the board and the conference, each run closes with one line
# ## in words, the job with its counts; the lines after a stopped board are done; the wrapper
# ## ends 1 and mails the runs not done; root's files are as they were. A list all done ends 0.
#
#   cron_wrapper_test.sh ZAPMARK ZAPMARK_LIST MAKE_SAMPLE_BASE WRAPPER
set -u
zapmark=$1 lister=$2 make_sample_base=$3 wrapper=$4
t=$(mktemp -d "${TMPDIR:-/tmp}/cron-wrapper.XXXXXX") || exit 1
chmod 755 "$t"
holder='' stopper='' account=''
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  [ -n "$stopper" ] && kill "$stopper" 2>/dev/null
  for pid in $holder; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$t"
  [ -n "$account" ] && userdel "$account" 2>/dev/null
}
trap cleanup EXIT
failed=0
check() { # check WHAT COMMAND...: the command must succeed
  what=$1
  shift
  if "$@"; then echo "ok: $what"; else
    echo "FAILED: $what"
    failed=1
  fi
}
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z'
# job LIST: the wrapper on LIST, its status in $status, its standard error in $t/said. Each call
# has a deadline of its own: one that hung would end 137 and fail.
job() {
  PATH="$t/bin:$PATH" ZAPMARK="$zapmark" ZAPMARK_LIST="$lister" ZAPMARK_LOG="$t/log" \
    ZAPMARK_BOUND=45 MAILTO=sysop@example.org timeout -s KILL 180 "$wrapper" "$1" 2>"$t/said"
  status=$?
}

# A stand-in for mail(1): what it was asked to send.
mkdir "$t/bin"
cat >"$t/bin/mail" <<MAIL
#!/bin/sh
echo "\$@" >"$t/mail.args"
cat >"$t/mail.body"
MAIL
chmod +x "$t/bin/mail"

# 1. Lists it refuses, running nothing.
conference=1
while [ $conference -le 20 ]; do
  "$make_sample_base" "$t/bbs" $conference 6 >/dev/null || exit 1
  conference=$((conference + 1))
done
head -c 400 "$t/bbs/MWORK/M0007.PTR" >"$t/partial" && cat "$t/partial" >"$t/bbs/MWORK/M0007.PTR"
cp -p "$t/bbs/MWORK/M0003.PTR" "$t/M0003.before"
printf '# nothing yet\n\n   \n' >"$t/empty"
printf '/D:%s /C:3 /M:0 /F:D /S:1\n\n/D:%s /C:4 /M:0 /F:Q /S:1\n' "$t/bbs" "$t/bbs" >"$t/typo"
printf '/D:%s /C:3 /M:0 /F:D\n' "$t/bbs" >"$t/four"
mkdir "$t/a-directory"
for case in "missing|$t/none|the list $t/none does not exist: nothing was run" \
  "a directory|$t/a-directory|the list $t/a-directory cannot be read: nothing was run" \
  "empty|$t/empty|the list $t/empty names no run: nothing was run" \
  "a mistyped flag|$t/typo|$t/typo line 3: /F:Q: the flag is one of P E D R N: nothing was run" \
  "four switches|$t/four|$t/four line 1: 4 words, not the five switches /D: /C: /M: /F: /S:: nothing was run"; do
  kind=${case%%|*} rest=${case#*|}
  list=${rest%%|*} word=${rest#*|}
  rm -f "$t/log"
  job "$list"
  check "a list $kind: status 2" [ "$status" -eq 2 ]
  check "a list $kind: says why" [ "$(cat "$t/said")" = "zapmark-cron: $word" ]
  check "a list $kind: the log says so too" grep -Eq "^$stamp zapmark-cron: " "$t/log"
  check "a list $kind: nothing else in the log" [ "$(wc -l <"$t/log")" -eq 1 ]
done
check "the refused lists ran nothing" cmp -s "$t/M0003.before" "$t/bbs/MWORK/M0003.PTR"
check "and made no backup" [ ! -e "$t/bbs/MWORK/M0003.BKT" ]
rm -f "$t/log"

# 2. The hostile boards. One keeps its pointer file open for writing: its run waits and ends 9.
"$make_sample_base" "$t/held" 13 6 >/dev/null || exit 1
cp "$t/held/MWORK/M0013.PTR" "$t/M0013.before"
sleep 600 3>>"$t/held/MWORK/M0013.PTR" &
holder=$!
# One stops its runs as soon as they show, and again: as root, the board's account, which
# owns the board and stops the processes that run with its rights; otherwise the runs on it.
"$make_sample_base" "$t/stops" 14 6 >/dev/null || exit 1
cp "$t/stops/MWORK/M0014.PTR" "$t/M0014.before"
# Its pointer file open for writing too, so that its run waits and is seen.
sleep 600 3>>"$t/stops/MWORK/M0014.PTR" &
holder="$holder $!"
if [ "$(id -u)" -eq 0 ]; then
  account=zmcron$$
  useradd -M -N -s /usr/sbin/nologin "$account" || exit 1
  chown -R "$account" "$t/stops"
  # A board whose MWORK is a link to a directory of root's, which holds a pointer file.
  mkdir -p "$t/linked" "$t/roots"
  "$make_sample_base" "$t/roots-board" 1 6 >/dev/null || exit 1
  mv "$t/roots-board/MWORK" "$t/roots/MWORK"
  chmod 700 "$t/roots/MWORK"
  cp "$t/roots/MWORK/M0001.PTR" "$t/M0001.before"
  ln -s "$t/roots/MWORK" "$t/linked/MWORK"
  chown -h "$account" "$t/linked" "$t/linked/MWORK"
fi
(
  while :; do
    for cmdline in /proc/[0-9]*/cmdline; do
      pid=${cmdline#/proc/} pid=${pid%/cmdline}
      case $(tr '\0' ' ' 2>/dev/null <"$cmdline") in "$zapmark /D:$t/stops "*) ;; *) continue ;; esac
      if [ -n "$account" ]; then
        [ "$(stat -c %U "/proc/$pid" 2>/dev/null)" = "$account" ] || continue
      fi
      kill -STOP "$pid" 2>/dev/null && echo "$pid" >>"$t/stopped"
    done
    sleep 0.05
  done
) &
stopper=$!

{
  echo "# every conference of the sample board, then the hostile boards"
  echo "/D:$t/bbs /C:* /M:0 /F:D /S:1"
  echo "/D:$t/held /C:13 /M:0 /F:P /S:1"
  echo "/D:$t/stops /C:14 /M:0 /F:P /S:1"
  [ -n "$account" ] && echo "/D:$t/linked /C:* /M:0 /F:P /S:1" && echo "/D:$t/linked /C:1 /M:0 /F:P /S:1"
  echo "/D:$t/bbs /C:99 /M:0 /F:D /S:1"
  echo "/D:$t/bbs /C:3 /M:3 /F:P /S:2"
} >"$t/runs"
start=$(date +%s)
job "$t/runs"
took=$(($(date +%s) - start))
echo "the wrapper ended $status after $took s; its log:"
sed 's/^/  | /' "$t/log"

check "the wrapper ends 1 when a run was not done" [ "$status" -eq 1 ]
check "and says nothing on standard error" [ ! -s "$t/said" ]
check "the job in time ($took s)" [ "$took" -le 120 ]
order=$(sed -En "s|^$stamp $t/bbs conference ([0-9]+): zapmark .*|\\1|p" "$t/log" | tr '\n' ' ')
check "every conference of the board, in conference order, then 99 and 3 again" \
  [ "$order" = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 99 3 " ]
check "the first run on a conference: done, no old backup" \
  grep -Eq "^$stamp $t/bbs conference 12: done, no old backup \(status 6\)$" "$t/log"
check "each console line is logged, as it was, with its board and conference" \
  grep -Eq "^$stamp $t/bbs conference 12: The D message flag in conference 12 are now set to ON$" "$t/log"
check "its empty lines too" grep -Eq "^$stamp $t/bbs conference 12: $" "$t/log"
check "a bell is readable" grep -Eq "^$stamp $t/bbs conference 12: <BEL>$" "$t/log"
check "no raw CR or BEL in the log" sh -c "! tr -d '\n' <'$t/log' | grep -q '[[:cntrl:]]'"
check "one closing line a run" [ "$(grep -Ec "^$stamp [^ ]+ conference [0-9*]+: (done|busy|stopped|failed|ended)" "$t/log")" \
  -eq "$(grep -Ec "^$stamp [^ ]+ conference [0-9*]+: zapmark " "$t/log")" ]
check "a stop, in words" \
  grep -Eq "^$stamp $t/bbs conference 7: failed: stop 100 at 0003:01D8, a partial record \(status 100\)$" "$t/log"
check "the stop report is logged" grep -Eq "^$stamp $t/bbs conference 7: Runtime error 100 at 0003:01D8\.$" "$t/log"
check "a pointer file held open: busy" \
  grep -Eq "^$stamp $t/held conference 13: busy: nothing changed \(status 9\)$" "$t/log"
check "the board stopped its run" [ -s "$t/stopped" ]
if [ -n "$account" ]; then
  check "a run the board's account stopped: said so" \
    grep -Eq "^$stamp $t/stops conference 14: stopped by the board's account: nothing changed \(status 9\)$" "$t/log"
  check "a link to root's directory: no conference to run on" \
    grep -Eq "^$stamp $t/linked conference \*: failed: no conference to run on: $t/linked/MWORK is a symbolic link leading out of the board, to a directory the board's account may not go into: every run is refused with status 2$" "$t/log"
  check "a link to root's directory: the run refused" \
    grep -Eq "^$stamp $t/linked conference 1: failed: the pointer file could not be opened; nothing changed \(status 2\)$" "$t/log"
  check "root's pointer file is as it was" cmp -s "$t/M0001.before" "$t/roots/MWORK/M0001.PTR"
  check "and root's directory holds nothing new" [ "$(ls "$t/roots/MWORK")" = "M0001.PTR" ]
  expected="26 runs: 20 done, 2 busy or stopped, 4 failed"
else
  check "a run the board stopped: ended at the job's bound" \
    grep -Eq "^$stamp $t/stops conference 14: failed: ended after 45 s, the job's bound for a run \(status (124|137)\)$" "$t/log"
  expected="24 runs: 20 done, 1 busy or stopped, 3 failed"
fi
check "the stopped run's process is gone" sh -c "! kill -0 $(head -n 1 "$t/stopped" 2>/dev/null || echo 0) 2>/dev/null"
check "a conference without a pointer file: failed" \
  grep -Eq "^$stamp $t/bbs conference 99: failed: the pointer file could not be opened; nothing changed \(status 2\)$" "$t/log"
check "a line after the stopped board: done" grep -Eq "^$stamp $t/bbs conference 3: done \(status 0\)$" "$t/log"
check "the job's counts, last" grep -Eq "^$stamp zapmark-cron: $expected$" "$t/log"
check "last" [ "$(tail -n 1 "$t/log" | cut -d' ' -f2-)" = "zapmark-cron: $expected" ]
check "the held board's pointer file is as it was" cmp -s "$t/M0013.before" "$t/held/MWORK/M0013.PTR"
check "the stopped board's pointer file is as it was" cmp -s "$t/M0014.before" "$t/stops/MWORK/M0014.PTR"
check "the mail went to MAILTO" grep -q "^-s zapmark: [0-9]* of [0-9]* runs not done on .* sysop@example.org$" "$t/mail.args"
check "the mail holds the runs not done" \
  sh -c "grep -q 'held conference 13: busy' '$t/mail.body' && grep -q 'bbs conference 99: failed' '$t/mail.body'"
check "and only those" sh -c "! grep -q 'conference 12: done' '$t/mail.body'"

# 3. A list all done: 0 (the second run on a conference) and no mail.
rm -f "$t/mail.args"
printf '%s\n' "/D:$t/bbs /C:12 /M:0 /F:D /S:1" "/D:$t/bbs /C:14 /M:3 /F:P /S:2" >"$t/good"
job "$t/good"
check "a list all done ends 0" [ "$status" -eq 0 ]
check "0 is done" grep -Eq "^$stamp $t/bbs conference 12: done \(status 0\)$" "$t/log"
check "the counts" [ "$(tail -n 1 "$t/log" | cut -d' ' -f2-)" = "zapmark-cron: 2 runs: 2 done, 0 busy or stopped, 0 failed" ]
check "and mails nobody" [ ! -e "$t/mail.args" ]
exit $failed
