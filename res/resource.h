/* Resource and control ids of the Windows program, shared by the resource
   script and the user-interface code. The identity texts and string ids are
   in res/identity.h. */
#ifndef TARNWICK_RES_RESOURCE_H
#define TARNWICK_RES_RESOURCE_H

/* Icon, cursor and dialogs. */
#define IDI_TARNWICK 101
#define IDC_HAND_CURSOR 100
#define IDD_ABOUT 101
#define IDD_STATUS 102

/* Status and settings dialog (102). */
#define IDC_STATUS_OK 1001
#define IDC_STATUS_CANCEL 1002
#define IDC_SEND_USER_NAME 1018
#define IDC_SEND_MACHINE_NAME 1019
#define IDC_SEND_LOCAL_DATE 1020
#define IDC_SEND_UTC_DATE 1021
#define IDC_SEND_HIT_COUNT 1023
#define IDC_TOTAL_CONNECTIONS 1028
#define IDC_LAST_CONNECTION 1029

/* About dialog (101). */
#define IDC_WEBSITE 1000
#define IDC_APPICON 1004
#define IDC_APPNAME 1005
#define IDC_APPVERSION 1006
#define IDC_APPCOPYRIGHT 1007
#define IDC_ABOUT_OK 1008
#define IDC_BUILDTIMEDATE 1009

/* Menu commands: the status dialog's system menu and the tray's item menu. */
#define IDM_ABOUT 1000
#define IDM_DETAILS 1025
#define IDM_CANCEL 1026
#define IDM_SHUTDOWN 1027

/* The maker's web site: the About box's link label and the address it opens. */
#define TARNWICK_WEBSITE_LABEL "www.brisavel.example"
#define TARNWICK_WEBSITE_URL "https://www.brisavel.example/"

#endif
