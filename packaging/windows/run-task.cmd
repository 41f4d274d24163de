@echo off
rem Pelmotrine's scheduled task: one run as SYSTEM of the exe for this
rem machine (pelmotrine64.exe on 64-bit Windows, pelmotrine.exe on 32-bit),
rem beside this file, with the options of settings.txt beside it, or while
rem that holds none those of defaults.txt, and any options given to this
rem file after them.
rem
rem The report goes to report.new in the report folder and standard error to
rem errors.txt beside it: the abort report there says why a run ended with 1,
rem and a refused settings line why it ended with 2. report.new replaces
rem last-report.txt only after a run that ended with 0.
rem
rem The folder must be the one that install.cmd made, which only SYSTEM and
rem the Administrators may change. Where it is missing, is no folder or is a
rem link (a junction or a symbolic link, which would take the writes of
rem SYSTEM elsewhere), nothing is run or written and the task ends with 5.
setlocal
set "reports=%ProgramData%\Pelmotrine"
set "exe=pelmotrine.exe"
if /i "%PROCESSOR_ARCHITECTURE%"=="AMD64" set "exe=pelmotrine64.exe"
if /i "%PROCESSOR_ARCHITEW6432%"=="AMD64" set "exe=pelmotrine64.exe"
set "attributes="
for %%F in ("%reports%") do set "attributes=%%~aF"
if not defined attributes exit /b 5
if /i not "%attributes:~0,1%"=="d" exit /b 5
if not "%attributes:l=%"=="%attributes%" exit /b 5
del /f /q "%reports%\report.new" "%reports%\errors.txt" 2> nul
"%~dp0%exe%" --settings "%~dp0defaults.txt" --settings "%~dp0settings.txt" %* > "%reports%\report.new" 2> "%reports%\errors.txt"
set "status=%errorlevel%"
if "%status%"=="0" move /y "%reports%\report.new" "%reports%\last-report.txt" > nul
exit /b %status%
