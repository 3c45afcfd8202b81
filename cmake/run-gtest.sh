#!/bin/sh
# Runs a GoogleTest program (one case or all of them, after any launcher
# such as Wine's) and passes only when the program exited with 0 and
# GoogleTest reported every case it ran as passed or skipped, at least one.
# The exit status alone passes a program that died before running a case
# (a Wine program can end with 0 and no output); GoogleTest's report alone
# passes one that crashed on its way out.
#   run-gtest.sh COMMAND [ARGS...]
# Listing the cases (--gtest_list_tests) runs the command as it is. Exit
# status 77 with no GoogleTest output is the launcher's "cannot start
# here" (a skip) and is passed on.
for argument; do
    [ "$argument" = --gtest_list_tests ] && exec "$@"
done

output=$(mktemp) || exit 1
trap 'rm -f "$output"' EXIT
# The output goes on to ctest as it comes, and into a file to be read
# afterwards; the status comes back on descriptor 3.
exec 4>&1
status=$({ { "$@" 3>&- 4>&- 2>&1; echo $? >&3; } | tee "$output" >&4; } 3>&1)
exec 4>&-

# The count on GoogleTest's summary line that starts with MARK.
count() {
    sed -n "s/^\[$1\] \([0-9][0-9]*\) tests\{0,1\}[ ,.].*/\1/p" "$output" | tail -n 1
}
ran=$(sed -n 's/^\[==========\] \([0-9][0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$output" | tail -n 1)
passed=$(count '  PASSED  ')
skipped=$(count '  SKIPPED ')

if [ "$status" = 77 ] && [ -z "$ran" ]; then
    exit 77
fi
if [ "$status" = 0 ] && [ "${ran:-0}" -gt 0 ] && [ $((${passed:-0} + ${skipped:-0})) -eq "$ran" ]; then
    exit 0
fi
echo "run-gtest: exit status $status; GoogleTest ran ${ran:-no} case(s), passed ${passed:-none}, skipped ${skipped:-none}: failed"
exit 1
