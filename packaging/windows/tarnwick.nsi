; Tarnwick's Windows installer: per user, no administrator rights.
;
;   makensis -DVERSION=1.0.0.1 -DEXE=Tarnwick.exe -DICON=tarnwick.ico \
;            -DLICENSE=LICENSE.txt -DREADME=README.txt -DOUTFILE=setup.exe tarnwick.nsi
;
; packaging/make-installer fills the defines from the build and res/identity.h.
; Silent: setup.exe /S [/D=folder] (logon start included); uninstall.exe /S.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"

!define APP "Tarnwick"
!define MAKER "Brisavel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The tray window of a running Tarnwick: ui/tray_icon.cpp names its class
; "CTrayIcon" followed by the program's name and titles it with the name.
!define TRAY_CLASS "CTrayIcon${APP}"
!define SYNCHRONIZE 0x00100000
; How long a running Tarnwick is given to end after its window's close.
!define END_WAIT_MS 30000

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"
Icon "${ICON}"
UninstallIcon "${ICON}"

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${APP}"
VIAddVersionKey /LANG=1033 "CompanyName" "${MAKER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\Tarnwick.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Run ${APP} now"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks a running Tarnwick to end as a user would, by closing its tray window
; (it then stops serving and saves its settings), and waits for the process
; to end. Sets $R0 to "ok", or "busy" when it is still running after the wait.
!macro END_RUNNING_TARNWICK un
Function ${un}EndRunningTarnwick
  Push $0
  Push $1
  Push $2
  StrCpy $R0 "ok"
  ${Do}
    FindWindow $0 "${TRAY_CLASS}" "${APP}"
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    DetailPrint "Asking the running ${APP} to end"
    System::Call "user32::GetWindowThreadProcessId(p r0, *i 0 r1) i"
    System::Call "kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r1) p .r2"
    System::Call "user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)"
    ${If} $2 P<> 0
      System::Call "kernel32::WaitForSingleObject(p r2, i ${END_WAIT_MS}) i .r1"
      System::Call "kernel32::CloseHandle(p r2)"
      ${If} $1 != 0
        StrCpy $R0 "busy"
        ${Break}
      ${EndIf}
    ${Else}
      ; No handle to wait on: wait for the window to go instead.
      StrCpy $1 0
      ${Do}
        Sleep 100
        IntOp $1 $1 + 100
        IsWindow $0 +2
        ${Break}
      ${LoopUntil} $1 >= ${END_WAIT_MS}
      IsWindow $0 0 +3
      StrCpy $R0 "busy"
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro END_RUNNING_TARNWICK ""
!insertmacro END_RUNNING_TARNWICK "un."

Section "${APP}" SecProgram
  SectionIn RO
  Call EndRunningTarnwick
  ${If} $R0 != "ok"
    MessageBox MB_ICONSTOP "${APP} is still running and did not end when asked. Close it from its tray icon (Shutdown), then run setup again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "/oname=Tarnwick.exe" "${EXE}"
  File "/oname=README.txt" "${README}"
  File "/oname=LICENSE.txt" "${LICENSE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\Tarnwick.exe" "" "$INSTDIR\Tarnwick.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${MAKER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tarnwick.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Start ${APP} when I log on" SecLogon
  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\Tarnwick.exe"'
SectionEnd

; An install over one without the logon start takes the value away again.
Function .onInstSuccess
  ${IfNot} ${SectionIsSelected} ${SecLogon}
    DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.EndRunningTarnwick
  ${If} $R0 != "ok"
    MessageBox MB_ICONSTOP "${APP} is still running and did not end when asked. Close it from its tray icon (Shutdown), then uninstall again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Delete "$INSTDIR\Tarnwick.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; HKCU\Software\Brisavel\Tarnwick, the user's switches, stays.
SectionEnd
