// Filling the Finger service's interface (finger/finger_config.h) from the
// program's settings and identity.
#pragma once

// Hands the Finger service Settings as its switches and the identity texts
// of its banner (the maker's name from res/identity.h, AppName, AppVersion).
// Main thread, after LoadIdentityStrings and before the engine starts.
void ConnectFingerService();
