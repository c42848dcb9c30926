@echo off
rem Runs the VORN Agent for the logged-in user with its output in the two log
rem files the agent's status record reads. A scheduled task cannot redirect
rem output by itself, so the task runs this file.
setlocal
set "LOGS=%LOCALAPPDATA%\VORN Agent\logs"
if not exist "%LOGS%" mkdir "%LOGS%"
"%~dp0vorn-agent.exe" --start >>"%LOGS%\vorn-agent.out.log" 2>>"%LOGS%\vorn-agent.err.log"
exit /b %ERRORLEVEL%
