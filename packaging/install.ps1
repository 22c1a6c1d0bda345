<#
.SYNOPSIS
  Installs ravlin.dll on IIS 7 or later: as an ISAPI filter (the default) or as
  a wildcard script map placed first in the site's handler list.

.DESCRIPTION
  Run it from the unpacked archive in an elevated Windows PowerShell 5.1 or
  PowerShell 7 prompt. It
    1. stops the site's application pool (a loaded DLL cannot be replaced);
    2. copies ravlin.dll, and ravlin.setting unless one is there already, into
       -ModuleFolder, which the pool may read but not change;
    3. creates -LogFolder for the operation log and lets the pool modify it
       (the sample settings put the log there);
    4. registers the event sources RavlinFilter and RavlinExtension;
    5. makes the pool 64-bit, registers the module in one mode and starts the
       pool again. The module starts with the pool's first request.
  Run it again to change the mode or to update the DLL; uninstall.ps1 undoes it.

.EXAMPLE
  .\install.ps1 -Site 'Default Web Site'
  .\install.ps1 -Site 'Default Web Site' -Mode Extension
#>
#Requires -Version 5.1
#Requires -RunAsAdministrator
[CmdletBinding()]
param(
  [string]$Site = 'Default Web Site',
  [ValidateSet('Filter', 'Extension')][string]$Mode = 'Filter',
  [string]$ModuleFolder = 'C:\inetpub\ravlin',
  [string]$LogFolder = 'C:\ProgramData\ravlin',
  # The pool's account; the default is the one of a pool that runs as
  # ApplicationPoolIdentity.
  [string]$Identity = ''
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
function Grant-Access([string]$Folder, [string]$Rights) {
  & icacls.exe $Folder /grant "${Identity}:(OI)(CI)$Rights" | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "icacls could not grant $Identity $Rights on $Folder" }
}

$pool = (Invoke-AppCmd 'list', 'app', "$Site/", '/text:applicationPool').Trim()
if (-not $pool) { throw "The site '$Site' has no root application" }
if (-not $Identity) { $Identity = "IIS AppPool\$pool" }
$dll = Join-Path $ModuleFolder 'ravlin.dll'
$settings = Join-Path $ModuleFolder 'ravlin.setting'

# 1 to 3. The pool reads the module and its settings and writes only the log.
Invoke-AppCmd 'stop', 'apppool', "/apppool.name:$pool" -MayFail | Out-Null
New-Item -ItemType Directory -Force -Path $ModuleFolder, $LogFolder | Out-Null
Copy-Item -Force (Join-Path $PSScriptRoot 'ravlin.dll') $dll
if (-not (Test-Path $settings)) { Copy-Item (Join-Path $PSScriptRoot 'ravlin.setting') $settings }
Grant-Access $ModuleFolder 'RX'
Grant-Access $LogFolder 'M'

# 4. Event sources with .NET's generic message file, so that Event Viewer
# shows the module's texts alone. Registry keys: the same in PowerShell 5.1
# and 7, which lacks the *-EventLog cmdlets.
$messages = '%SystemRoot%\Microsoft.NET\Framework64\v4.0.30319\EventLogMessages.dll'
foreach ($source in 'RavlinFilter', 'RavlinExtension') {
  $key = "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\$source"
  New-Item -Force -Path $key | Out-Null
  New-ItemProperty -Force -Path $key -Name EventMessageFile -PropertyType ExpandString -Value $messages | Out-Null
}

# 5. Exactly one mode. Both sections are locked below the server level, hence
# /commit:apphost.
Invoke-AppCmd 'set', 'apppool', $pool, '/enable32BitAppOnWin64:false' | Out-Null
Invoke-AppCmd 'set', 'config', $Site, '-section:system.webServer/isapiFilters', "/-[name='Ravlin']", '/commit:apphost' -MayFail | Out-Null
Invoke-AppCmd 'set', 'config', $Site, '-section:system.webServer/handlers', "/-[name='Ravlin']", '/commit:apphost' -MayFail | Out-Null
if ($Mode -eq 'Filter') {
  Invoke-AppCmd 'set', 'config', $Site, '-section:system.webServer/isapiFilters',
    "/+[name='Ravlin',path='$dll',enabled='true']", '/commit:apphost' | Out-Null
} else {
  $restrictions = '-section:system.webServer/security/isapiCgiRestriction'
  Invoke-AppCmd 'set', 'config', $restrictions, "/-[path='$dll']", '/commit:apphost' -MayFail | Out-Null
  Invoke-AppCmd 'set', 'config', $restrictions, "/+[path='$dll',allowed='true',description='Ravlin']", '/commit:apphost' | Out-Null
  # First in the list: it must see every request before the WebDAV handler.
  Invoke-AppCmd 'set', 'config', $Site, '-section:system.webServer/handlers',
    "/+[@start,name='Ravlin',path='*',verb='*',modules='IsapiModule',scriptProcessor='$dll',resourceType='Unspecified',requireAccess='Execute']",
    '/commit:apphost' | Out-Null
  Invoke-AppCmd 'set', 'config', $Site, '-section:system.webServer/handlers', '/accessPolicy:Read, Script, Execute', '/commit:apphost' | Out-Null
}
Invoke-AppCmd 'start', 'apppool', "/apppool.name:$pool" | Out-Null

Write-Host "ravlin installed as $($Mode.ToLower()) on '$Site' (application pool '$pool', account '$Identity')."
Write-Host "Settings: $settings (recycle the pool after a change). Log folder: $LogFolder."
Write-Host 'Its start-up is reported in Event Viewer > Windows Logs > Application after the first request.'
