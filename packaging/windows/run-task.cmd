@echo off
rem Pelmotrine's scheduled task: one run as SYSTEM of the exe for this
rem machine (pelmotrine64.exe where the system runs x64 programs,
rem pelmotrine.exe elsewhere: which-exe.cmd),
rem beside this file, with the options of settings.txt beside it, or while
rem that holds none those of defaults.txt, and any options given to this
rem file after them.
rem
rem The report goes to report.new in the report folder and standard error to
rem errors.txt beside it: the abort report there says why a run ended with 1,
rem and a refused settings line why it ended with 2. report.new replaces
rem last-report.txt only after a run that ended with 0. Each report ends with
rem the run's totals; receipt.txt beside it lets the next run tell what came
rem back since, and last-run.json holds the run for machines to read. These
rem options are the task's own: settings.txt must not give them again.
rem
rem The folder must be the one that install.cmd made, which only SYSTEM and
rem the Administrators may change. Where it is missing, is no folder or is a
rem link (a junction or a symbolic link, which would take the writes of
rem SYSTEM elsewhere), or where its owner is anyone else or anyone else may
rem change it (the exe's --check-folder reads both by SID), nothing is run
rem or written and the task ends with 5. Every end but 0 and 3, this one
rem too, also leaves an error in the Application event log (source
rem Pelmotrine, event 100).
setlocal
set "reports=%ProgramData%\Pelmotrine"
call "%~dp0which-exe.cmd"
set "attributes="
for %%F in ("%reports%") do set "attributes=%%~aF"
if not defined attributes goto refused
if /i not "%attributes:~0,1%"=="d" goto refused
if not "%attributes:l=%"=="%attributes%" goto refused
"%~dp0%exe%" --check-folder "%reports%" > nul 2>&1
set "status=%errorlevel%"
if "%status%"=="5" goto refused
if not "%status%"=="0" goto failed
del /f /q "%reports%\report.new" "%reports%\errors.txt" 2> nul
"%~dp0%exe%" --settings "%~dp0defaults.txt" --settings "%~dp0settings.txt" --totals --state "%reports%\receipt.txt" --json "%reports%\last-run.json" %* > "%reports%\report.new" 2> "%reports%\errors.txt"
set "status=%errorlevel%"
if "%status%"=="0" move /y "%reports%\report.new" "%reports%\last-report.txt" > nul
rem A run that broke off (1) or was refused (2), or any other end, leaves an
rem entry in the Application log; 3 (memory not short) is a normal end.
if "%status%"=="0" exit /b 0
if "%status%"=="3" exit /b 3
:failed
eventcreate /T ERROR /ID 100 /L APPLICATION /SO Pelmotrine /D "Pelmotrine ended with status %status%; %reports%\errors.txt says why." > nul 2>&1
exit /b %status%

:refused
eventcreate /T ERROR /ID 100 /L APPLICATION /SO Pelmotrine /D "Pelmotrine did not run: %reports% is not a folder that only SYSTEM and the Administrators may change; %exe% --check-folder %reports% says why. Run install.cmd." > nul 2>&1
exit /b 5
