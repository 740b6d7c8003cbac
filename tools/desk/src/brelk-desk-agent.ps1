# Desk agent: serves the desk protocol on a loopback port inside the user's
# interactive session and works the desktop through UI Automation and user32.
#
#   powershell -NoProfile -ExecutionPolicy Bypass -File brelk-desk-agent.ps1 -Port 9227 -TokenFile <path>
#
# The per-launch token is read from TokenFile (a file in the user's profile that
# only the user can read); every request has to carry it in "token".
param(
    [int]$Port = 9227,
    [string]$TokenFile = ''
)

$ErrorActionPreference = 'Stop'

$LogPath = Join-Path $env:USERPROFILE 'brelk-desk.log'
$OutPath = Join-Path $env:USERPROFILE 'brelk-desk.out'
$Utf8 = New-Object System.Text.UTF8Encoding($false)

$Interactive = @('Button', 'Edit', 'Hyperlink', 'CheckBox', 'ComboBox', 'ListItem', 'MenuItem',
    'TabItem', 'RadioButton', 'Slider', 'Spinner', 'TreeItem', 'Text', 'Document',
    'SplitButton', 'ToolBar')
$Kinds = @('click', 'click_at', 'set', 'type', 'keys', 'toggle', 'focus',
    'click_sel', 'set_sel', 'wait', 'wait_sel')

$script:NativeList = $null
$script:CurWin = $null

function Log([string]$msg) {
    try {
        $line = '[{0}] {1}' -f (Get-Date -Format 'HH:mm:ss'), $msg
        [System.IO.File]::AppendAllText($LogPath, $line + "`r`n", $Utf8)
    } catch { }
}

Add-Type -AssemblyName UIAutomationClient
Add-Type -AssemblyName UIAutomationTypes

Add-Type -Namespace BrelkW -Name U -MemberDefinition @'
[DllImport("user32.dll")] public static extern bool ShowWindow(IntPtr hWnd, int nCmdShow);
[DllImport("user32.dll")] public static extern bool BringWindowToTop(IntPtr hWnd);
[DllImport("user32.dll")] public static extern bool SetForegroundWindow(IntPtr hWnd);
[DllImport("user32.dll")] public static extern IntPtr GetForegroundWindow();
[DllImport("user32.dll")] public static extern bool SetCursorPos(int x, int y);
[DllImport("user32.dll")] public static extern void mouse_event(uint dwFlags, uint dx, uint dy, uint dwData, UIntPtr dwExtraInfo);
'@

Add-Type -Namespace BrelkN -Name W -MemberDefinition @'
public delegate bool EnumProc(IntPtr hWnd, IntPtr lParam);
[StructLayout(LayoutKind.Sequential)] public struct RECT { public int L; public int T; public int R; public int B; }
[DllImport("user32.dll")] public static extern bool EnumWindows(EnumProc cb, IntPtr lParam);
[DllImport("user32.dll")] public static extern bool IsWindowVisible(IntPtr hWnd);
[DllImport("user32.dll", CharSet = CharSet.Unicode)] public static extern int GetWindowText(IntPtr hWnd, System.Text.StringBuilder text, int count);
[DllImport("user32.dll", CharSet = CharSet.Unicode)] public static extern int GetClassName(IntPtr hWnd, System.Text.StringBuilder text, int count);
[DllImport("user32.dll")] public static extern bool GetWindowRect(IntPtr hWnd, out RECT rect);
'@

$AE = [System.Windows.Automation.AutomationElement]
$Scope = [System.Windows.Automation.TreeScope]
$SessionId = (Get-Process -Id $PID).SessionId

# ---------------------------------------------------------------- values

function Clamp-Int([double]$v) {
    if ([double]::IsNaN($v) -or [double]::IsInfinity($v)) { return 0 }
    if ($v -gt 32000) { return 32000 }
    if ($v -lt -32000) { return -32000 }
    return [int]$v
}

# Rounds to the nearest integer, halves to even; text that is not a number throws.
function To-Int($v) {
    return [int][double]$v
}

function Is-Object($v) {
    return ($v -is [System.Management.Automation.PSCustomObject])
}

function Prop-Names($v) {
    if (-not (Is-Object $v)) { return @() }
    return @($v.PSObject.Properties | ForEach-Object { $_.Name.ToLower() })
}

function Fail([string]$msg) {
    return [ordered]@{ ok = $false; error = $msg }
}

# ---------------------------------------------------------------- windows

function Get-Root {
    return $AE::RootElement
}

function Find-Windows {
    $list = New-Object System.Collections.ArrayList
    $cond = New-Object System.Windows.Automation.PropertyCondition($AE::ControlTypeProperty, [System.Windows.Automation.ControlType]::Window)
    foreach ($el in (Get-Root).FindAll($Scope::Children, $cond)) {
        $c = $el.Current
        $r = $c.BoundingRectangle
        [void]$list.Add([pscustomobject]@{
                handle = [int64]$c.NativeWindowHandle
                name   = [string]$c.Name
                class  = [string]$c.ClassName
                pid    = [int]$c.ProcessId
                x      = (Clamp-Int $r.X)
                y      = (Clamp-Int $r.Y)
                w      = (Clamp-Int $r.Width)
                h      = (Clamp-Int $r.Height)
            })
    }
    return , $list
}

function Find-NativeWindows {
    $script:NativeList = New-Object System.Collections.ArrayList
    # The script block becomes the EnumProc callback at the call; it runs on this thread.
    $callback = {
        param([IntPtr]$hWnd, [IntPtr]$lParam)
        if ([BrelkN.W]::IsWindowVisible($hWnd)) {
            $title = New-Object System.Text.StringBuilder 512
            [void][BrelkN.W]::GetWindowText($hWnd, $title, 512)
            if ($title.Length -gt 0) {
                $class = New-Object System.Text.StringBuilder 256
                [void][BrelkN.W]::GetClassName($hWnd, $class, 256)
                $r = New-Object BrelkN.W+RECT
                [void][BrelkN.W]::GetWindowRect($hWnd, [ref]$r)
                [void]$script:NativeList.Add([pscustomobject]@{
                        handle = $hWnd.ToInt64()
                        name   = $title.ToString()
                        class  = $class.ToString()
                        pid    = 0
                        x      = (Clamp-Int $r.L)
                        y      = (Clamp-Int $r.T)
                        w      = (Clamp-Int ($r.R - $r.L))
                        h      = (Clamp-Int ($r.B - $r.T))
                    })
            }
        }
        return $true
    }
    [void][BrelkN.W]::EnumWindows($callback, [IntPtr]::Zero)
    return , $script:NativeList
}

function Find-NativeWindow([string]$sel) {
    $low = $sel.ToLower()
    foreach ($w in (Find-NativeWindows)) {
        if ($w.name.ToLower().Contains($low)) { return $w }
    }
    return $null
}

function Resolve-Window($sel) {
    if ($null -eq $sel) { $sel = '' }
    $sel = [string]$sel
    $low = $sel.ToLower()
    $wins = Find-Windows
    if ($sel -ne '') {
        $hit = $false
        foreach ($w in $wins) {
            if ($w.name.ToLower().Contains($low)) { $hit = $true; break }
        }
        if (-not $hit) {
            $native = Find-NativeWindow $sel
            if ($null -ne $native) { return $native }
        }
    }
    if ($sel -eq '') {
        $fg = [BrelkW.U]::GetForegroundWindow().ToInt64()
        foreach ($w in $wins) {
            if ($w.handle -eq $fg) { return $w }
        }
        if ($wins.Count -gt 0) { return $wins[0] }
        return $null
    }
    if ($sel -match '\A[0-9]+\z') {
        $i = 0
        if ([int]::TryParse($sel, [ref]$i) -and $i -lt $wins.Count) { return $wins[$i] }
        return $null
    }
    foreach ($w in $wins) {
        if ($w.name.ToLower().Contains($low)) { return $w }
    }
    return $null
}

function Get-WindowElement($win) {
    $cond = New-Object System.Windows.Automation.PropertyCondition($AE::NativeWindowHandleProperty, [int]$win.handle)
    return (Get-Root).FindFirst($Scope::Children, $cond)
}

function Focus-Window($win, [bool]$toTop) {
    $h = [IntPtr][int64]$win.handle
    try { [void][BrelkW.U]::ShowWindow($h, 9) } catch { }
    if ($toTop) {
        try { [void][BrelkW.U]::BringWindowToTop($h) } catch { }
    }
    try { [void][BrelkW.U]::SetForegroundWindow($h) } catch { }
}

# ---------------------------------------------------------------- tree

function Walk-Tree($root, [int]$max = 4000) {
    $result = New-Object System.Collections.ArrayList
    $queue = New-Object System.Collections.Queue
    $queue.Enqueue([pscustomobject]@{ el = $root; path = ''; depth = 0 })
    while ($queue.Count -gt 0 -and $result.Count -lt $max) {
        $item = $queue.Dequeue()
        [void]$result.Add($item)
        $kids = $item.el.FindAll($Scope::Children, [System.Windows.Automation.Condition]::TrueCondition)
        $i = 0
        foreach ($k in $kids) {
            if ($item.path -eq '') { $p = [string]$i } else { $p = $item.path + '/' + $i }
            $queue.Enqueue([pscustomobject]@{ el = $k; path = $p; depth = $item.depth + 1 })
            $i++
        }
    }
    return , $result
}

function Find-BySelector($win, $name, $aid) {
    if ($null -eq $win) { return $null }
    $aid = [string]$aid
    $name = [string]$name
    if ($aid -ne '') {
        $cond = New-Object System.Windows.Automation.PropertyCondition($AE::AutomationIdProperty, $aid)
        $found = $win.FindFirst($Scope::Descendants, $cond)
        if ($null -ne $found) { return $found }
    }
    if ($name -ne '') {
        $cond = New-Object System.Windows.Automation.PropertyCondition($AE::NameProperty, $name)
        $found = $win.FindFirst($Scope::Descendants, $cond)
        if ($null -ne $found) { return $found }
    }
    return $null
}

function Resolve-ByPath($win, [string]$path) {
    $el = $win
    if ($path -eq '') { return $el }
    foreach ($part in $path.Split('/')) {
        if ($part -notmatch '\A[0-9]+\z') { return $null }
        $kids = $el.FindAll($Scope::Children, [System.Windows.Automation.Condition]::TrueCondition)
        $i = 0
        if (-not [int]::TryParse($part, [ref]$i) -or $i -ge $kids.Count) { return $null }
        $el = $kids[$i]
    }
    return $el
}

function Type-Name($el) {
    return ($el.Current.ControlType.ProgrammaticName -replace '^ControlType\.', '')
}

function Is-Actionable($el) {
    $t = Type-Name $el
    if ($Interactive -notcontains $t) { return $false }
    if ($t -eq 'Text' -and [string]::IsNullOrEmpty($el.Current.Name)) { return $false }
    return $true
}

function El-Line($el, [string]$addr, [int]$depth) {
    $c = $el.Current
    $t = Type-Name $el
    $name = [string]$c.Name
    $aid = [string]$c.AutomationId
    $val = ''
    $vp = $null
    if ($el.TryGetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern, [ref]$vp)) {
        $val = [string]$vp.Current.Value
    }
    $tags = New-Object System.Collections.ArrayList
    if (-not $c.IsEnabled) { [void]$tags.Add('disabled') }
    if ($c.IsOffscreen) { [void]$tags.Add('offscreen') }
    if ($c.HasKeyboardFocus) { [void]$tags.Add('focused') }
    $tp = $null
    if ($el.TryGetCurrentPattern([System.Windows.Automation.TogglePattern]::Pattern, [ref]$tp)) {
        [void]$tags.Add([string]$tp.Current.ToggleState)
    }
    $line = ('  ' * $depth) + $t + ' [' + $addr + ']'
    if ($name -ne '') { $line += ' "' + ($name -replace '\s+', ' ') + '"' }
    if ($aid -ne '') { $line += ' #' + $aid }
    if ($val -ne '') { $line += ' = "' + ($val -replace '\s+', ' ') + '"' }
    if ($tags.Count -gt 0) { $line += ' (' + ($tags -join ',') + ')' }
    return $line
}

# ---------------------------------------------------------------- apps and snap

function Cmd-Apps {
    $windows = New-Object System.Collections.ArrayList
    $i = 0
    foreach ($w in (Find-Windows)) {
        [void]$windows.Add([ordered]@{ i = $i; name = $w.name; class = $w.class; pid = $w.pid; x = $w.x; y = $w.y; w = $w.w; h = $w.h })
        $i++
    }
    return [ordered]@{ ok = $true; windows = @($windows) }
}

function Cmd-Snap($req) {
    $win = Resolve-Window $req.window
    if ($null -eq $win) { return (Fail ('окно не найдено: ' + [string]$req.window)) }
    $el = Get-WindowElement $win
    if ($null -eq $el) { return (Fail ('окно без UIA-элемента: ' + $win.name)) }
    $sw = [System.Diagnostics.Stopwatch]::StartNew()
    $items = Walk-Tree $el 4000
    $lines = New-Object System.Collections.ArrayList
    $refs = New-Object System.Collections.ArrayList
    $n = 0
    foreach ($item in $items) {
        if (-not (Is-Actionable $item.el)) { continue }
        $n++
        $addr = 'e' + $n
        [void]$lines.Add((El-Line $item.el $addr $item.depth))
        [void]$refs.Add([ordered]@{
                addr = $addr
                path = $item.path
                type = (Type-Name $item.el)
                name = [string]$item.el.Current.Name
                aid  = [string]$item.el.Current.AutomationId
            })
    }
    $ms = $sw.ElapsedMilliseconds
    return [ordered]@{
        ok = $true; window = $win.name; pid = $win.pid; total = $items.Count; kept = $n
        ms = $ms; tree = ($lines -join "`n"); refs = @($refs)
    }
}

# ---------------------------------------------------------------- actions

function Click-At([int]$x, [int]$y) {
    [void][BrelkW.U]::SetCursorPos($x, $y)
    [BrelkW.U]::mouse_event(0x0002, 0, 0, 0, [UIntPtr]::Zero)
    [BrelkW.U]::mouse_event(0x0004, 0, 0, 0, [UIntPtr]::Zero)
}

function Send-Keys([string]$text) {
    $shell = New-Object -ComObject WScript.Shell
    $shell.SendKeys($text)
}

function Invoke-OnElement($el, [string]$kind, $arg) {
    switch ($kind) {
        'click' {
            $p = $null
            if ($el.TryGetCurrentPattern([System.Windows.Automation.InvokePattern]::Pattern, [ref]$p)) {
                $p.Invoke()
                return 'invoke'
            }
            if ($el.TryGetCurrentPattern([System.Windows.Automation.SelectionItemPattern]::Pattern, [ref]$p)) {
                $p.Select()
                return 'select'
            }
            $r = $el.Current.BoundingRectangle
            $x = [int]($r.Left + $r.Width / 2)
            $y = [int]($r.Top + $r.Height / 2)
            Click-At $x $y
            return ('mouse:' + $x + ',' + $y)
        }
        'set' {
            $p = $el.GetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern)
            $p.SetValue([string]$arg)
            return 'setvalue'
        }
        'toggle' {
            $p = $el.GetCurrentPattern([System.Windows.Automation.TogglePattern]::Pattern)
            $p.Toggle()
            return 'toggle'
        }
        'focus' {
            try {
                $el.SetFocus()
                return 'focus'
            } catch {
                $r = $el.Current.BoundingRectangle
                [void][BrelkW.U]::SetCursorPos([int]($r.Left + $r.Width / 2), [int]($r.Top + $r.Height / 2))
                $p = $null
                if ($el.TryGetCurrentPattern([System.Windows.Automation.InvokePattern]::Pattern, [ref]$p)) { $p.Invoke() }
                return 'focus-click'
            }
        }
        'click_at' {
            Click-At (To-Int $arg[0]) (To-Int $arg[1])
            return ('mouse:' + $arg[0] + ',' + $arg[1])
        }
        'click_sel' {
            $found = Find-BySelector $script:CurWin $arg.name $arg.aid
            if ($null -eq $found) { throw ("не нашёл элемент: name='" + [string]$arg.name + "' aid='" + [string]$arg.aid + "'") }
            return (Invoke-OnElement $found 'click' $arg)
        }
        'set_sel' {
            $found = Find-BySelector $script:CurWin $arg.name $arg.aid
            if ($null -eq $found) { throw ("не нашёл поле: name='" + [string]$arg.name + "' aid='" + [string]$arg.aid + "'") }
            [void](Invoke-OnElement $found 'set' $arg.text)
            return 'setvalue'
        }
    }
    throw ('неизвестное действие: ' + $kind)
}

function Get-Address($a, $arg) {
    $r = [string]$a.ref
    if ($r -ne '') { return $r }
    if ($arg -is [string] -and $arg -match '\A[eE][0-9]+\z') { return $arg }
    if (Is-Object $arg) {
        $r = [string]$arg.ref
        if ($r -ne '') { return $r }
    }
    return ''
}

function Find-Ref($refs, [string]$addr) {
    $m = [regex]::Match($addr, '\A[eE]([0-9]+)\z')
    if (-not $m.Success -or $null -eq $refs) { return $null }
    $list = @($refs)
    $n = 0
    if (-not [int]::TryParse($m.Groups[1].Value, [ref]$n)) { return $null }
    if ($n -lt 1 -or $n -gt $list.Count) { return $null }
    $ref = $list[$n - 1]
    if ([string]::IsNullOrEmpty([string]$ref.path)) { return $null }
    return $ref
}

# A path walked again may land on another control once the window has changed;
# act only on the element the snapshot described.
function Still-Snapped($el, $ref) {
    $type = [string]$ref.type
    if ($type -ne '' -and (Type-Name $el) -cne $type) { return $false }
    $name = [string]$ref.name
    if ($name -ne '' -and [string]$el.Current.Name -cne $name) { return $false }
    return $true
}

function Element-Action($win, $refs, $a) {
    $names = Prop-Names $a
    $kind = $null
    foreach ($k in $Kinds) {
        if ($names -contains $k) { $kind = $k; break }
    }
    if ($null -eq $kind) { return 'пропуск: неизвестное действие (click/set/type/keys/toggle/focus)' }
    $arg = $a.$kind
    try {
        if ($kind -eq 'keys') {
            Send-Keys ([string]$arg)
            return ('keys: ' + [string]$arg)
        }
        if ($kind -eq 'type') {
            $text = [string]$arg
            Send-Keys $text
            return ('type: ' + $text.Length + ' символов')
        }
        $addr = Get-Address $a $arg
        if ($kind -eq 'wait') {
            $ms = To-Int $arg
            if ($ms -le 0) { $ms = 500 }
            Start-Sleep -Milliseconds $ms
            return ('wait ' + $ms + ' мс')
        }
        if ($kind -eq 'wait_sel') {
            $limit = To-Int $arg.timeout_ms
            if ($limit -le 0) { $limit = 8000 }
            $sw = [System.Diagnostics.Stopwatch]::StartNew()
            while ($sw.ElapsedMilliseconds -lt $limit) {
                if ($null -ne (Find-BySelector $script:CurWin $arg.name $arg.aid)) {
                    return ('wait_sel: появился за ' + $sw.ElapsedMilliseconds + ' мс')
                }
                Start-Sleep -Milliseconds 200
            }
            return ("wait_sel: не дождался name='" + [string]$arg.name + "' aid='" + [string]$arg.aid + "' за " + $limit + ' мс')
        }
        if ($kind -eq 'click_sel' -or $kind -eq 'set_sel') {
            try {
                $word = Invoke-OnElement $null $kind $arg
            } catch {
                return ('ошибка ' + $kind + ' : ' + $_.Exception.Message)
            }
            return ($kind + ' → ' + $word)
        }
        if ($kind -eq 'click_at') {
            $word = Invoke-OnElement $null $kind $arg
            return ('click_at ' + $arg[0] + ',' + $arg[1] + ' → ' + $word)
        }
        if ($addr -eq '') { return ('ошибка: в действии ' + $kind + ' нет адреса eN') }
        $ref = Find-Ref $refs $addr
        if ($null -eq $ref) { return ('ошибка: адрес ' + $addr + ' неизвестен (сделай snap)') }
        $target = Resolve-ByPath $win ([string]$ref.path)
        if ($null -eq $target -or -not (Still-Snapped $target $ref)) {
            return ('ошибка: элемент ' + $addr + ' пропал (страница изменилась?)')
        }
        if ($arg -is [string]) {
            $val = ''
        } elseif ((Prop-Names $arg) -contains 'text') {
            $val = $arg.text
        } else {
            $val = $arg
        }
        $word = Invoke-OnElement $target $kind $val
        return ($kind + ' ' + $addr + ' → ' + $word)
    } catch {
        return ('ошибка ' + $kind + ' ' + [string]$a.ref + ': ' + $_.Exception.Message)
    }
}

# Windows without an element take window-relative clicks and keys only; an
# error here ends the whole request.
function Coord-Action($win, $a) {
    $names = Prop-Names $a
    if ($names -contains 'click_at') {
        $pt = $a.click_at
        $x = $win.x + (To-Int $pt[0])
        $y = $win.y + (To-Int $pt[1])
        Click-At $x $y
        return ('click_at(окно) ' + $x + ',' + $y)
    }
    if ($names -contains 'keys') {
        $keys = [string]$a.keys
        Send-Keys $keys
        return ('keys: ' + $keys)
    }
    return 'пропуск: в окне без UIA доступны click_at/keys'
}

function Cmd-Act($req) {
    $win = Resolve-Window $req.window
    if ($null -eq $win) { return (Fail ('окно не найдено: ' + [string]$req.window)) }
    $el = Get-WindowElement $win
    if ($req.focus_window -is [bool] -and $req.focus_window) { Focus-Window $win $true }
    $script:CurWin = $el
    $actions = @()
    if ($null -ne $req.actions) { $actions = @($req.actions) }
    $results = New-Object System.Collections.ArrayList
    foreach ($a in $actions) {
        if ($null -eq $el) {
            [void]$results.Add((Coord-Action $win $a))
        } else {
            [void]$results.Add((Element-Action $el $req.refs $a))
        }
    }
    return [ordered]@{ ok = $true; results = @($results); window = $win.name }
}

function Cmd-Focus($req) {
    $win = Resolve-Window $req.window
    if ($null -eq $win) { return (Fail ('окно не найдено: ' + [string]$req.window)) }
    Focus-Window $win $true
    return [ordered]@{ ok = $true; window = $win.name }
}

function Cmd-Shot($req) {
    Add-Type -AssemblyName System.Drawing
    $win = Resolve-Window $req.window
    if ($null -eq $win) { return (Fail ('окно не найдено: ' + [string]$req.window)) }
    $x = $win.x; $y = $win.y; $w = $win.w; $h = $win.h
    if ($req.focus_window -is [bool] -and $req.focus_window) {
        Focus-Window $win $false
        Start-Sleep -Milliseconds 300
    }
    $bmp = New-Object System.Drawing.Bitmap -ArgumentList $w, $h
    try {
        $g = [System.Drawing.Graphics]::FromImage($bmp)
        try {
            $g.CopyFromScreen($x, $y, 0, 0, $bmp.Size)
        } finally {
            $g.Dispose()
        }
        $mem = New-Object System.IO.MemoryStream
        $bmp.Save($mem, [System.Drawing.Imaging.ImageFormat]::Png)
        $b64 = [Convert]::ToBase64String($mem.ToArray())
    } finally {
        $bmp.Dispose()
    }
    return [ordered]@{ ok = $true; png_base64 = $b64; window = $win.name; w = $w; h = $h }
}

# ---------------------------------------------------------------- server

function Handle-Request([string]$line, [string]$token) {
    try {
        $req = ConvertFrom-Json -InputObject $line
    } catch {
        return (Fail 'не JSON')
    }
    if (-not (Is-Object $req)) { $req = New-Object psobject }
    if ($token -ne '' -and -not [string]::Equals([string]$req.token, $token, [System.StringComparison]::Ordinal)) {
        return (Fail 'неверный токен')
    }
    $cmd = [string]$req.cmd
    try {
        switch ($cmd.ToLower()) {
            'apps' { return (Cmd-Apps) }
            'snap' { return (Cmd-Snap $req) }
            'act' { return (Cmd-Act $req) }
            'shot' { return (Cmd-Shot $req) }
            'focus' { return (Cmd-Focus $req) }
            'ping' { return [ordered]@{ ok = $true; session = $SessionId; pid = $PID } }
        }
        return (Fail ('неизвестная команда: ' + $cmd))
    } catch {
        Log ('cmd ' + $cmd + ' failed: ' + $_.Exception.Message)
        return (Fail $_.Exception.Message)
    }
}

function Write-Reply($stream, $reply) {
    $json = ConvertTo-Json -InputObject $reply -Compress -Depth 6
    $bytes = $Utf8.GetBytes($json + "`n")
    $stream.Write($bytes, 0, $bytes.Length)
    $stream.Flush()
}

function Serve-Connection($client, [string]$token) {
    $stream = $null
    try {
        $client.NoDelay = $true
        $stream = $client.GetStream()
        $pending = New-Object 'System.Collections.Generic.List[byte]'
        $block = New-Object byte[] 8192
        while ($true) {
            $n = $stream.Read($block, 0, $block.Length)
            if ($n -le 0) { break }
            $got = New-Object byte[] $n
            [Array]::Copy($block, $got, $n)
            $pending.AddRange($got)
            while (($cut = $pending.IndexOf([byte]10)) -ge 0) {
                $bytes = $pending.GetRange(0, $cut).ToArray()
                $pending.RemoveRange(0, $cut + 1)
                $line = $Utf8.GetString($bytes).Trim()
                if ($line -eq '') { continue }
                Write-Reply $stream (Handle-Request $line $token)
            }
        }
    } catch {
        Log ('session error: ' + $_.Exception.Message)
    } finally {
        if ($null -ne $stream) { $stream.Close() }
        $client.Close()
    }
}

Log ('start port=' + $Port + ' session=' + $SessionId + ' pid=' + $PID)

$Token = ''
if ($TokenFile -ne '') {
    try {
        $Token = [System.IO.File]::ReadAllText($TokenFile).Trim()
    } catch {
        Log ('token refused: cannot open token file: ' + $_.Exception.Message)
        exit 1
    }
}
if ($Token -eq '') {
    Log 'token refused: token file is empty'
    exit 1
}

try {
    $listener = New-Object System.Net.Sockets.TcpListener([System.Net.IPAddress]::Loopback, $Port)
    $listener.Start()
} catch {
    Log ('listen failed: ' + $_.Exception.Message)
    throw
}
Log 'listening'
[System.IO.File]::WriteAllText($OutPath, 'ready port=' + $Port + ' session=' + $SessionId + ' pid=' + $PID + "`r`n", [System.Text.Encoding]::ASCII)

try {
    while ($true) {
        $client = $listener.AcceptTcpClient()
        Log 'client connected'
        Serve-Connection $client $Token
    }
} catch {
    Log ('FATAL: ' + $_.Exception.Message + ' | ' + $_.InvocationInfo.PositionMessage)
    exit 1
}
