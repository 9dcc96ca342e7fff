// The App side of profile.dat: the one way the client writes the file.

#include "client/app/app.h"
#include "client/settings/profile.h"

namespace orvane {

bool App::SaveConsoles() {
  if (SaveProfile(profile, profilePath)) return true;
  SetNotice("Could not save your account/console data.", true);
  return false;
}

}  // namespace orvane
