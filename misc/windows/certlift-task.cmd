@echo off
rem Runs certlift.exe (beside this script) in FOLDER on STORE, then
rem restarts SERVICE only when the run wrote a .crt or .key file:
rem
rem   certlift-task.cmd STORE FOLDER SERVICE [DOMAIN]
rem
rem certlift writes a file only when its content changes, and Windows marks
rem every file written for archiving (attribute A); the marks are cleared
rem once the service has been restarted. Meant for a scheduled task.
setlocal
rem Plain "if errorlevel" tests, no || or && and no pipe: wine's cmd.exe,
rem where this is tested, runs what follows || and && whatever the result,
rem and a pipe's status is not that of its last command there.
if not exist "%~2\*" exit /b 1
cd /d "%~2"
"%~dp0certlift.exe" -acme "%~1" -domain "%~4" >> certlift.log
set changed=
for %%f in (*.crt *.key) do (
  for /f "tokens=1" %%a in ('attrib "%%f"') do if "%%a"=="A" set changed=1
)
if not defined changed exit /b 0
net stop "%~3"
net start "%~3"
if errorlevel 1 exit /b 1
attrib -A *.crt
attrib -A *.key
