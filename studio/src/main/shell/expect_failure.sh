#!/usr/bin/env bash
# expect_failure.sh TEXT COMMAND...: passes when COMMAND exits non-zero and its standard error
# holds TEXT.
set -u
text=$1
shift
err=$("$@" 2>&1 >/dev/null)
status=$?
if [ "$status" -eq 0 ]; then
  echo "expected a failure, the command succeeded" >&2
  exit 1
fi
case "$err" in
  *"$text"*) exit 0 ;;
esac
echo "exit $status without \"$text\"; standard error was:" >&2
echo "$err" >&2
exit 1
