<#
.SYNOPSIS
  Removes what install.ps1 set up: the module's registration in both modes,
  its event sources and its folder. The operation log is kept unless
  -RemoveLog is given.

.DESCRIPTION
  Run it in an elevated Windows PowerShell 5.1 or PowerShell 7 prompt, with
  the same -Site, -ModuleFolder and -LogFolder as install.ps1.
#>
#Requires -Version 5.1
#Requires -RunAsAdministrator
[CmdletBinding()]
param(
  [string]$Site = 'Default Web Site',
  [string]$ModuleFolder = 'C:\inetpub\ravlin',
  [string]$LogFolder = 'C:\ProgramData\ravlin',
  [switch]$RemoveLog
)
Set-StrictMode -Version 3
$ErrorActionPreference = 'Stop'

$appcmd = Join-Path $env:windir 'System32\inetsrv\appcmd.exe'
# appcmd's output as text; a failure throws unless it may fail.
function Invoke-AppCmd([string[]]$Arguments, [switch]$MayFail) {
  $previous = $ErrorActionPreference
  $ErrorActionPreference = 'Continue'  # its messages are no PowerShell errors
  try { $output = & $appcmd @Arguments 2>&1 | Out-String } finally { $ErrorActionPreference = $previous }
  if ($LASTEXITCODE -ne 0 -and -not $MayFail) { throw "appcmd $($Arguments -join ' '): $output" }
  $output
}

$pool = (Invoke-AppCmd 'list', 'app', "$Site/", '/text:applicationPool').Trim()
$dll = Join-Path $ModuleFolder 'ravlin.dll'

# The pool holds the DLL open while it runs.
Invoke-AppCmd 'stop', 'apppool', "/apppool.name:$pool" -MayFail | Out-Null
Invoke-AppCmd 'set', 'config', $Site, '-section:system.webServer/isapiFilters', "/-[name='Ravlin']", '/commit:apphost' -MayFail | Out-Null
Invoke-AppCmd 'set', 'config', $Site, '-section:system.webServer/handlers', "/-[name='Ravlin']", '/commit:apphost' -MayFail | Out-Null
Invoke-AppCmd 'set', 'config', '-section:system.webServer/security/isapiCgiRestriction', "/-[path='$dll']", '/commit:apphost' -MayFail | Out-Null

foreach ($source in 'RavlinFilter', 'RavlinExtension') {
  Remove-Item -Recurse -Force -ErrorAction SilentlyContinue `
    "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\$source"
}
Remove-Item -Recurse -Force -ErrorAction SilentlyContinue $ModuleFolder
if ($RemoveLog) { Remove-Item -Recurse -Force -ErrorAction SilentlyContinue $LogFolder }
Invoke-AppCmd 'start', 'apppool', "/apppool.name:$pool" | Out-Null

Write-Host "ravlin removed from '$Site'."
if (-not $RemoveLog) { Write-Host "The operation log stays in $LogFolder." }
