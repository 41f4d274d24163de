@echo off
rem Installs Pelmotrine for its scheduled task. Run it from an administrator's
rem console in the folder that holds it; then register the task with
rem     schtasks /Create /TN "Pelmotrine" /XML pelmotrine-task.xml
rem
rem pelmotrine.exe, pelmotrine64.exe, run-task.cmd, which-exe.cmd,
rem uninstall.cmd, defaults.txt and README.txt go to
rem %ProgramFiles%\Pelmotrine, which only the Administrators may change, and
rem settings.txt too where it is not there yet.
rem
rem The report folder %ProgramData%\Pelmotrine is made anew: every user may
rem create folders in %ProgramData%, so one that is there already is not
rem trusted. A link there is refused; a folder is removed, and the last
rem report with it. The new folder is made where no user may write, given
rem its rights there (owner Administrators; full control for SYSTEM and the
rem Administrators, read for Users, nothing inherited) and only then moved
rem into place, so no user can put anything into it at any moment.
setlocal
set "program=%ProgramFiles%\Pelmotrine"
if defined ProgramW6432 set "program=%ProgramW6432%\Pelmotrine"
set "reports=%ProgramData%\Pelmotrine"
set "fresh=%program%\reports.new"

if not exist "%program%\" mkdir "%program%"
if not exist "%program%\" exit /b 1
for %%N in (pelmotrine.exe pelmotrine64.exe run-task.cmd which-exe.cmd uninstall.cmd defaults.txt README.txt run-document.schema.json) do (
    copy /y "%~dp0%%N" "%program%\%%N" > nul
    if errorlevel 1 exit /b 1
)
rem The administrator's settings are kept: a new release changes only the
rem shipped default, in defaults.txt.
if not exist "%program%\settings.txt" (
    copy /y "%~dp0settings.txt" "%program%\settings.txt" > nul
    if errorlevel 1 exit /b 1
)

set "attributes="
for %%F in ("%reports%") do set "attributes=%%~aF"
if not defined attributes goto make
if not "%attributes:l=%"=="%attributes%" (
    echo %reports% is a link. Remove it with: rd "%reports%" 1>&2
    exit /b 5
)
if /i not "%attributes:~0,1%"=="d" (
    echo %reports% is no folder. Remove it with: del "%reports%" 1>&2
    exit /b 5
)
rd /s /q "%reports%"
if exist "%reports%" (
    echo %reports% could not be removed. 1>&2
    exit /b 1
)

:make
if exist "%fresh%" rd /s /q "%fresh%"
mkdir "%fresh%"
if not exist "%fresh%\" exit /b 1
icacls "%fresh%" /setowner *S-1-5-32-544 /q > nul
if errorlevel 1 exit /b 1
icacls "%fresh%" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /q > nul
if errorlevel 1 exit /b 1
move "%fresh%" "%reports%" > nul
if errorlevel 1 exit /b 1
rem A folder that someone made there meanwhile would now hold the new one.
if exist "%reports%\reports.new" (
    echo %reports% was made again while this ran: run this again. 1>&2
    exit /b 1
)
rem The task trusts the folder only as the exe reads it, by SID.
call "%~dp0which-exe.cmd"
"%program%\%exe%" --check-folder "%reports%"
if errorlevel 1 exit /b 5
echo Installed in %program%. Reports go to %reports%.
