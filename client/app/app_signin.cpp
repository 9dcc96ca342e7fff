// The App's two PSN sign-ins: the sign-in flow with the App's window, account, engine link,
// task slots and notices.

#include "client/app/app.h"

namespace orvane {

namespace {

void Wire(App& app) {
  SignInHost& host = app.signIn.host;
  if (host.window != nullptr) return;
  host.window = &app.loginWindow;
  host.owner = &app.window.handle;
  host.psnTask = &app.tasks.psnSignIn;
  host.presenceTask = &app.tasks.presenceSignIn;
  // Runs off the main thread; the engine link answers or gives up within its own wait.
  host.newDeviceUid = [&app] { return app.engine.NewDeviceUid(); };
  host.currentAccount = [&app] { return app.profile.psn; };
  host.setNotice = [&app](const std::string& text, bool isError) { app.SetNotice(text, isError); };
  host.flash = [&app](const std::string& text, double seconds) { app.FlashMessage(text, seconds); };
}

}  // namespace

void App::StartPsnLogin() {
  Wire(*this);
  signIn.StartPsnLogin();
}

void App::StartPresenceLogin() {
  Wire(*this);
  signIn.StartPresenceLogin();
}

}  // namespace orvane
