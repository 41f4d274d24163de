@echo off
rem Removes Pelmotrine from an administrator's console: the scheduled task
rem "Pelmotrine" and %ProgramFiles%\Pelmotrine with everything in it,
rem settings.txt too (copy it first to keep it). The report folder
rem %ProgramData%\Pelmotrine stays unless this is run with /reports.
rem Ends with 0 when all of it is gone, 1 otherwise.
setlocal
set "program=%ProgramFiles%\Pelmotrine"
if defined ProgramW6432 set "program=%ProgramW6432%\Pelmotrine"
set "reports=%ProgramData%\Pelmotrine"

rem A task that is not there is no failure.
schtasks /Delete /TN "Pelmotrine" /F > nul 2>&1
if exist "%SystemRoot%\System32\Tasks\Pelmotrine" (
    echo The task Pelmotrine could not be removed: schtasks /Delete /TN "Pelmotrine" /F 1>&2
    exit /b 1
)

if exist "%program%\" rd /s /q "%program%"
if exist "%program%" (
    echo %program% could not be removed. 1>&2
    exit /b 1
)

if /i not "%~1"=="/reports" goto done
set "attributes="
for %%F in ("%reports%") do set "attributes=%%~aF"
if not defined attributes goto done
rem A link is removed as a link, never what it leads to.
if not "%attributes:l=%"=="%attributes%" (
    rd "%reports%"
) else if /i "%attributes:~0,1%"=="d" (
    rd /s /q "%reports%"
) else (
    del /f /q "%reports%"
)
if exist "%reports%" (
    echo %reports% could not be removed. 1>&2
    exit /b 1
)

:done
echo Pelmotrine is removed.
