@echo off
rem Runs certlift.exe (beside this script) in FOLDER on STORE, then
rem restarts SERVICE only when the run wrote a .crt or .key file:
rem
rem   certlift-task.cmd STORE FOLDER SERVICE [DOMAIN]
rem
rem certlift writes a file only when its content changes, and Windows marks
rem every file written for archiving (attribute A); the marks are cleared
rem once the service has been restarted. Meant for a scheduled task.
rem
rem   certlift-task.cmd /watch STORE FOLDER SERVICE [DOMAIN]
rem
rem registers instead the scheduled task certlift-watch (from the file
rem certlift-watch-task.xml it writes beside this script): from start-up,
rem as SYSTEM and without a time limit, certlift-watch.exe runs in FOLDER,
rem its log appended to certlift-watch.log there, and restarts SERVICE
rem after each export that changed files. While it runs, the task's start
rem every five minutes does nothing; if it has ended, that start runs it
rem again. Paths and names go into the task's file as written: none may
rem hold a double quote, a percent sign, an ampersand or an angle bracket.
setlocal
if /i "%~1"=="/watch" goto register
if /i "%~1"=="/run-watch" goto watch
if /i "%~1"=="/restart" goto restart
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
exit /b

:register
if not exist "%~3\*" exit /b 1
set "xml=%~dp0certlift-watch-task.xml"
> "%xml%" echo ^<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task"^>
>>"%xml%" echo   ^<Triggers^>
>>"%xml%" echo     ^<BootTrigger^>^<Enabled^>true^</Enabled^>^</BootTrigger^>
>>"%xml%" echo     ^<TimeTrigger^>
>>"%xml%" echo       ^<Repetition^>^<Interval^>PT5M^</Interval^>^</Repetition^>
>>"%xml%" echo       ^<StartBoundary^>2000-01-01T00:00:00^</StartBoundary^>
>>"%xml%" echo       ^<Enabled^>true^</Enabled^>
>>"%xml%" echo     ^</TimeTrigger^>
>>"%xml%" echo   ^</Triggers^>
>>"%xml%" echo   ^<Principals^>
>>"%xml%" echo     ^<Principal id="Author"^>
>>"%xml%" echo       ^<UserId^>S-1-5-18^</UserId^>
>>"%xml%" echo       ^<RunLevel^>HighestAvailable^</RunLevel^>
>>"%xml%" echo     ^</Principal^>
>>"%xml%" echo   ^</Principals^>
>>"%xml%" echo   ^<Settings^>
>>"%xml%" echo     ^<MultipleInstancesPolicy^>IgnoreNew^</MultipleInstancesPolicy^>
>>"%xml%" echo     ^<DisallowStartIfOnBatteries^>false^</DisallowStartIfOnBatteries^>
>>"%xml%" echo     ^<StopIfGoingOnBatteries^>false^</StopIfGoingOnBatteries^>
>>"%xml%" echo     ^<StartWhenAvailable^>true^</StartWhenAvailable^>
>>"%xml%" echo     ^<ExecutionTimeLimit^>PT0S^</ExecutionTimeLimit^>
>>"%xml%" echo     ^<RestartOnFailure^>^<Interval^>PT1M^</Interval^>^<Count^>999^</Count^>^</RestartOnFailure^>
>>"%xml%" echo   ^</Settings^>
>>"%xml%" echo   ^<Actions Context="Author"^>
>>"%xml%" echo     ^<Exec^>
>>"%xml%" echo       ^<Command^>%~f0^</Command^>
>>"%xml%" echo       ^<Arguments^>/run-watch "%~2" "%~4" "%~5"^</Arguments^>
>>"%xml%" echo       ^<WorkingDirectory^>%~f3^</WorkingDirectory^>
>>"%xml%" echo     ^</Exec^>
>>"%xml%" echo   ^</Actions^>
>>"%xml%" echo ^</Task^>
schtasks /Create /TN certlift-watch /XML "%xml%" /F
exit /b

rem The task's action, in FOLDER: certlift-task.cmd /run-watch STORE SERVICE DOMAIN
:watch
"%~dp0certlift-watch.exe" -acme "%~2" -domain "%~4" -exec "%~f0" /restart "%~3" >> certlift-watch.log 2>&1
exit /b

rem The watcher's program: certlift-task.cmd /restart SERVICE
:restart
net stop "%~2"
net start "%~2"
if errorlevel 1 exit /b 1
exit /b 0
