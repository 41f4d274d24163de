@echo off
rem Called by install.cmd and run-task.cmd: sets exe to the Pelmotrine exe
rem for this machine. pelmotrine64.exe wherever the system runs x64
rem programs: x64 Windows, and ARM64 Windows from Windows 11 (build 22000)
rem on, which emulates x64; pelmotrine.exe elsewhere: 32-bit Windows, and
rem ARM64 Windows 10, which emulates x86 alone. The machine is the
rem system's, from a 32-bit console too (PROCESSOR_ARCHITEW6432).
set "exe=pelmotrine.exe"
set "machine=%PROCESSOR_ARCHITECTURE%"
if defined PROCESSOR_ARCHITEW6432 set "machine=%PROCESSOR_ARCHITEW6432%"
if /i "%machine%"=="AMD64" set "exe=pelmotrine64.exe"
if /i not "%machine%"=="ARM64" goto :eof
set "build=0"
for /f "tokens=3" %%B in ('reg query "HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion" /v CurrentBuildNumber 2^>nul ^| find "CurrentBuildNumber"') do set "build=%%B"
if %build% GEQ 22000 set "exe=pelmotrine64.exe"
