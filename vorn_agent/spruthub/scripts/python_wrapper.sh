#!/usr/bin/env bash
# VORN Agent: runs one of the hub's read-only inspection programs (the storage
# structure scan, the backup-archive preview) on the host's own python3. The
# program prints one line of JSON; without python3 the line says so and the
# script still ends with status 0, so that the agent can tell a missing
# interpreter from a failed run.
set +e

# bash names a python3 it cannot run when it finds no other, so the file
# must be a regular executable file as well.
python3=$(command -v python3 2>/dev/null)
if [ -z "$python3" ] || [ ! -f "$python3" ] || [ ! -x "$python3" ]; then
  printf '%s\n' '{"ok": false, "error": "python3_not_found"}'
  exit 0
fi

# The delimiter is quoted: the shell expands nothing in the program. -B: no
# bytecode files are written, not even for the standard library.
"$python3" -B - <<'VORN_PYTHON_END'
@VORN_PYTHON_PROGRAM@
VORN_PYTHON_END
