@echo off
rem Removes Pelmotrine from an administrator's console: the scheduled task
rem "Pelmotrine" and %ProgramFiles%\Pelmotrine with everything in it,
rem settings.txt too (copy it first to keep it). The report folder
rem %ProgramData%\Pelmotrine stays unless this is run with /reports.
rem Ends with 0 when all of it is gone, 1 otherwise. install.cmd puts it in
rem the program folder; run from there, it carries on from a copy in TEMP,
rem since no folder can be removed while a console runs a file in it.
setlocal
set "program=%ProgramFiles%\Pelmotrine"
if defined ProgramW6432 set "program=%ProgramW6432%\Pelmotrine"
set "reports=%ProgramData%\Pelmotrine"
if /i not "%~dp0"=="%program%\" goto remove
copy /y "%~f0" "%TEMP%\pelmotrine-uninstall.cmd" > nul
if errorlevel 1 exit /b 1
cd /d "%TEMP%"
"%TEMP%\pelmotrine-uninstall.cmd" %*

:remove

rem A task that is not there is no failure. Whether it is still there is
rem asked of the Task Scheduler, which a 32-bit console reaches as a 64-bit
rem one does, and looked for in the system's own task folder: a 32-bit
rem console on 64-bit Windows sees System32 redirected, and the real one
rem as Sysnative.
schtasks /Delete /TN "Pelmotrine" /F > nul 2>&1
set "tasks=%SystemRoot%\System32\Tasks"
if exist "%SystemRoot%\Sysnative\" set "tasks=%SystemRoot%\Sysnative\Tasks"
set "left="
schtasks /Query /TN "Pelmotrine" 2> nul | find /i "Pelmotrine" > nul
if not errorlevel 1 set "left=1"
if exist "%tasks%\Pelmotrine" set "left=1"
if defined left (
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
rem The copy in TEMP that a run from the program folder made goes too.
if /i "%~f0"=="%TEMP%\pelmotrine-uninstall.cmd" (goto) 2> nul & del /f /q "%~f0"
