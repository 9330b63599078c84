// The program fills the Finger service's interface; the service never
// includes the program.
#include "app/finger_setup.h"

#include "app/identity.h"
#include "app/settings.h"
#include "finger/finger_config.h"
#include "res/identity.h"

void ConnectFingerService() {
  FingerConfig.Switches = &Settings;
  FingerConfig.Maker = TARNWICK_MAKER;
  FingerConfig.Name = AppName;
  FingerConfig.Version = AppVersion;
}
