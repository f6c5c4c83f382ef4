@echo off
rem Runs the whole tool on the example in a new folder: "-c" builds a file system from
rem source\, the script example.dfs changes it, "-o" extracts it again.
rem Usage: run.bat [PROGRAM] [WORKDIR]
rem   PROGRAM defaults to the dorvFS.exe one folder up (as in the release package),
rem   WORKDIR to example-run in the current folder; it is made anew.
setlocal
set "HERE=%~dp0"
set "PROGRAM=%~1"
if "%PROGRAM%"=="" set "PROGRAM=%HERE%..\dorvFS.exe"
for %%I in ("%PROGRAM%") do set "PROGRAM=%%~fI"
set "WORK=%~2"
if "%WORK%"=="" set "WORK=example-run"
if exist "%WORK%" rmdir /s /q "%WORK%"
mkdir "%WORK%"
mkdir "%WORK%\fs"
mkdir "%WORK%\out"
xcopy /e /i /q "%HERE%source" "%WORK%\source" >nul
xcopy /e /i /q "%HERE%changes" "%WORK%\changes" >nul
copy /y "%HERE%example.dfs" "%WORK%\example.dfs" >nul
cd /d "%WORK%"
echo ### dorvFS -c source fs
"%PROGRAM%" -c source fs
if errorlevel 1 exit /b 1
echo ### dorvFS example.dfs
"%PROGRAM%" example.dfs
if errorlevel 1 exit /b 1
echo ### dorvFS -o fs out
"%PROGRAM%" -o fs out
if errorlevel 1 exit /b 1
echo ### files extracted into %WORK%\out
dir /b out
