/* Tarnwick's identity texts, written once: the Windows string table
   (res/tarnwick.rc) and the POSIX build both take them from here. */
#ifndef TARNWICK_RES_IDENTITY_H
#define TARNWICK_RES_IDENTITY_H

#define IDS_APP_NAME 1
#define IDS_APP_VERSION 2
#define IDS_APP_COPYRIGHT 3
#define IDS_REGISTRY_KEY 4

#define TARNWICK_APP_NAME "Tarnwick"
#define TARNWICK_APP_VERSION "1.0.0.1"
#define TARNWICK_APP_COPYRIGHT "Copyright (C) 2026 Brisavel. All rights reserved."
#define TARNWICK_REGISTRY_KEY "Software\\Brisavel\\Tarnwick"
#define TARNWICK_MAKER "Brisavel"

#endif
