#!/usr/bin/env bash
# Sprut.hub backup-archive preview: hands the inline program below to the
# host's python3, which prints the one-line JSON report. Read-only. Without
# python3 the report says so and the run still succeeds, so that the agent
# can tell the installer what is missing.
python=$(command -v python3 2>/dev/null)
# command -v also names a python3 that is there but cannot run (a regular
# file check and the execute bit tell it apart).
if [ -z "$python" ] || [ ! -f "$python" ] || [ ! -x "$python" ]; then
  printf '%s\n' '{"ok": false, "error": "python3_not_found"}'
  exit 0
fi
python3 - <<'VORN_PYTHON_END'
@VORN_PYTHON_PROGRAM@
VORN_PYTHON_END
